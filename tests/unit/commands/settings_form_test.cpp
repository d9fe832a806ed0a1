// The rows of the window's settings form, walked: whatever a row declares
// holds for the form's reader, the window's state and the save.

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "commands/quick_commands.hpp"
#include "commands/state_commands.hpp"
#include "support/file_size_limit.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

std::vector<const FormRow*> edited_rows() {
    std::vector<const FormRow*> out;
    for (const auto& row : settings_form())
        if (row.edit != Edit::no) out.push_back(&row);
    return out;
}

// The row's value in `s` as the form carries it.
Json value_of(const FormRow& row, const Settings& s) {
    Json out;
    std::visit(
        [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), Live>) out = s.*member;
        },
        row.member);
    return out;
}

// The row's empty value: what the form gives a field it may leave out.
Json empty_value(const FormRow& row) {
    Json out;
    std::visit(
        [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), Live>)
                out = std::remove_reference_t<decltype(Settings{}.*member)>{};
        },
        row.member);
    return out;
}

// A value unlike `old` that every tidying keeps as it is.
Json other_value(const FormRow& row, const Json& old) {
    if (old.is_boolean()) return !old.get<bool>();
    if (old.is_number()) return old.get<std::uint64_t>() == 9001 ? 9002 : 9001;
    return "/tmp/new-" + std::string(row.name);
}

// The form with the stored values, as an object and as an array.
Json form_object(const Settings& s) {
    Json out = Json::object();
    for (const auto* row : edited_rows()) out[std::string(row->name)] = value_of(*row, s);
    return out;
}

Json form_array(const Json& object) {
    Json out = Json::array();
    for (const auto* row : edited_rows()) out.push_back(object.at(std::string(row->name)));
    return out;
}

class SettingsForm : public test::CommandFixture {
public:
    SettingsForm() : CommandFixture(test::a_pc()) {
        context.services.restart_server = [this] { restarts.push_back("server"); };
        context.services.restart_bridge = [this] { restarts.push_back("bridge"); };
    }

    Result<nlohmann::ordered_json> save(Json patch) { return call("save_settings", {{"patch", std::move(patch)}}); }
    Settings stored() { return t.state->settings().snapshot(); }

    std::vector<std::string> restarts;
};

TEST_F(SettingsForm, EachEditedFieldRoundTripsAloneAndRestartsExactlyItsOwn) {
    ASSERT_FALSE(edited_rows().empty());
    for (const auto* row : edited_rows()) {
        SCOPED_TRACE(std::string(row->name));
        const Settings before = stored();
        Json form = form_object(before);
        const Json changed = other_value(*row, form[std::string(row->name)]);
        form[std::string(row->name)] = changed;

        // Both forms of the patch read the same.
        auto from_object = read_patch(form);
        auto from_array = read_patch(form_array(form));
        ASSERT_TRUE(from_object) << from_object.error();
        ASSERT_TRUE(from_array) << from_array.error();
        EXPECT_EQ(*from_object, *from_array);

        restarts.clear();
        ASSERT_TRUE(save(form));
        const Settings after = stored();
        EXPECT_EQ(value_of(*row, after), changed);
        // Nothing else moved.
        Settings expected = after;
        std::visit(
            [&](auto member) {
                if constexpr (!std::is_same_v<decltype(member), Live>) expected.*member = before.*member;
            },
            row->member);
        EXPECT_EQ(expected, before);

        std::vector<std::string> wanted;
        if (needs(row->restarts, Restart::server)) wanted.push_back("server");
        if (needs(row->restarts, Restart::bridge)) wanted.push_back("bridge");
        EXPECT_EQ(restarts, wanted);

        if (row->shown) {
            auto state = call("get_state");
            ASSERT_TRUE(state);
            EXPECT_EQ(Json::parse(state->at(std::string(row->name)).dump()), changed);
        }
    }
}

TEST_F(SettingsForm, LeftOutFieldsFailWhenRequiredAndAreEmptiedWhenOptional) {
    for (const auto* row : edited_rows()) {
        SCOPED_TRACE(std::string(row->name));
        const std::string name(row->name);
        Json form = form_object(stored());
        if (row->edit == Edit::optional) {
            // Start from a value that isn't empty.
            form[name] = other_value(*row, empty_value(*row));
            ASSERT_TRUE(save(form));
        }
        const Settings before = stored();
        form.erase(name);
        auto saved = save(form);
        if (row->edit == Edit::required) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(),
                      "invalid args `patch` for command `save_settings`: missing field `" + name + "`");
            EXPECT_EQ(stored(), before);
        } else {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_NE(value_of(*row, before), empty_value(*row));
            EXPECT_EQ(value_of(*row, stored()), empty_value(*row));
        }
    }
}

TEST_F(SettingsForm, RestartsRunOnceEachServerFirst) {
    Json form = form_object(stored());
    form["bridge_url"] = "https://other.example";
    form["use_bridge"] = !form["use_bridge"].get<bool>();
    form["port"] = 9100;
    ASSERT_TRUE(save(form));
    EXPECT_EQ(restarts, (std::vector<std::string>{"server", "bridge"}));
}

// A form saved while the settings can't be written: it answers why, and none
// of its values is in force, saved or told to the window; nothing restarts and
// the models aren't asked again.
TEST_F(SettingsForm, AFormThatCantBeSavedChangesNothing) {
    const Settings before = stored();
    const auto file_before = read_file(t.state->settings_path);
    Json form = form_object(before);
    form["port"] = 9100;
    form["bridge_url"] = "https://other.example";
    form["openai_key"] = "sk-new";
    t.sink->clear();
    {
        test::FileSizeLimit full(16);
        auto saved = save(form);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), settings_not_saved_text("they are as they were"));
    }
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(read_file(t.state->settings_path), file_before);
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(state_changes(), 0);
    EXPECT_EQ(model_refreshes, 0);

    ASSERT_TRUE(save(form));
    EXPECT_EQ(stored().port, 9100);
    EXPECT_EQ(restarts, (std::vector<std::string>{"server", "bridge"}));
}

}  // namespace
}  // namespace orvel
