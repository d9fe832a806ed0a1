/*
 * Builds the tool list as one JSON document from small helpers: text_schema and bare_text describe
 * single arguments, object_schema joins them, and tool adds the name and description. The picture
 * tool comes first, then the browser tools, then those for machines and files. No tool is run
 * here: the descriptions are data for the agent, and a default they mention has to be applied
 * where the tool is carried out. Some tools need another's answer: send_file takes a machine from
 * list_machines, and drive_download an id from drive_search.
 */
#include "tools/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include "tools/browser/agent_tools.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

// nlohmann reads a braced list of pairs that each begin with a string as an object, so this gives
// the keys "type" and "description" and not an array of arrays.
json text_schema(const char* description) { return {{"type", "string"}, {"description", description}}; }
json bare_text() { return {{"type", "string"}}; }

// An object schema; `required` left out when it is empty.
json object_schema(json properties, std::initializer_list<const char*> required) {
    json schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (required.size() > 0) schema["required"] = json::array();
    // The names are not compared with properties, so a misspelt one would demand an argument the
    // schema does not describe.
    for (const char* name : required) schema["required"].push_back(name);
    return schema;
}

json tool(const char* name, const char* description, json input_schema) {
    return {{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

json image_tool_entry() {
    // Of these, prompt alone is required, so the same tool serves both new pictures and changes to
    // those listed in images.
    json properties = {
        {"prompt", text_schema("What to draw, or what to change in the given pictures.")},
        {"images",
         {{"type", "array"},
          {"items", bare_text()},
          {"description", "Paths of PNG/JPEG/WebP files on this PC to work from."}}},
        {"save_to", text_schema("Where to save the PNG (a full file path). Optional.")},
    };
    return tool("make_image",
                "Make a picture with ChatGPT image generation, on Zad's own ChatGPT sign-in through Orvel Desktop. "
                "Give a prompt; optionally give pictures on this PC to work from (to edit a render, restyle a "
                "photo, keep a layout). The picture is saved as a PNG (to save_to, or to Orvel's created folder) "
                "and also shows in Zad's phone gallery. Takes a minute or two. The size is chosen by ChatGPT: ask "
                "for a shape in the prompt and resize afterwards if you need an exact size.",
                object_schema(std::move(properties), {"prompt"}));
}

json machine_and_file_tools() {
    json tools = json::array();
    // This tool takes no arguments. json::object() makes "properties" an empty object, where {}
    // would make it null.
    tools.push_back(tool("list_machines",
                         "The other PCs (running Orvel Desktop) this PC can send files to, such as Zad's work "
                         "computer.",
                         object_schema(json::object(), {})));
    // print may be left out; its default is stated in words, with no default key in the schema.
    json send = {
        {"machine", text_schema("The machine's name from list_machines.")},
        {"path", text_schema("Full path of the file on this PC.")},
        {"print", {{"type", "boolean"}, {"description", "Also print it on that machine. Default false."}}},
    };
    tools.push_back(tool("send_file",
                         "Copy a file from this PC to another of Zad's PCs (see list_machines), and optionally print "
                         "it there on that PC's default printer. The file lands in Documents\\Orvel\\Inbox on the "
                         "other PC. Download the file to this PC first if it isn't here yet.",
                         object_schema(std::move(send), {"machine", "path"})));
    // With nothing required, a call without arguments fits the schema, which is one way to ask for
    // the newest files.
    tools.push_back(tool("drive_search",
                         "Find files in Zad's Google Drive by name or contents (Orvel signs in to Drive itself; "
                         "nothing else needs installing). Returns lines of 'id | name | type | modified', newest "
                         "first. Leave the query empty for the newest files.",
                         object_schema({{"query", text_schema("Words in the name or contents.")}}, {})));
    json download = {
        {"file_id", text_schema("The id from drive_search.")},
        {"save_to", text_schema("Full path to save to. Optional; the default is Documents\\Orvel\\Drive.")},
    };
    tools.push_back(tool("drive_download",
                         "Download a Google Drive file (by id from drive_search) to this PC. Google Docs, Sheets and "
                         "Slides come down as PDF. Returns the path it was saved to.",
                         object_schema(std::move(download), {"file_id"})));
    tools.push_back(tool("print_file", "Print a file that is on this PC on its default printer.",
                         object_schema({{"path", text_schema("Full path of the file.")}}, {"path"})));
    // Both ends are plain text, so the schema does not check the 'lat,lon' form.
    json route = {
        {"from", text_schema("Start: an address, place name or 'lat,lon'.")},
        {"to", text_schema("Destination: an address, place name or 'lat,lon'.")},
    };
    tools.push_back(tool("route",
                         "The fastest driving route between two places: time, distance and a map link Zad can open "
                         "on his phone. Give addresses or place names; use 'lat,lon' for a precise point.",
                         object_schema(std::move(route), {"from", "to"})));
    return tools;
}

}  // namespace

json tool_catalogue() {
    // json::array keeps this a list; a lone element in plain braces could be taken as the element
    // itself.
    json tools = json::array({image_tool_entry()});
    for (auto& t : orvel::browser_tool_catalogue()) tools.push_back(std::move(t));
    // The order of appending is the order agents see. The picture tool and the six from this list
    // leave five of the header's twelve to the browser list, so a tool added to either list
    // changes that total.
    for (auto& t : machine_and_file_tools()) tools.push_back(std::move(t));
    return {{"tools", std::move(tools)}};
}

}  // namespace orvel::tools
