// The phone's chat store in a temporary folder: file names, the merge of two
// copies, the list, forgetting, and the kind of a chat.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "history/phone_chats.hpp"
#include "support/damaged_store.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests drive PhoneChatsStore in a folder of their own and then look at the disk, since the
// file names and bytes matter as much as the answers. put_file plants files the store did not
// write itself, such as earlier names or broken bytes; merge, read, list and forget then run over
// them, and files() and read_file show what is left. Together the cases hold the store to three
// rules: two ids never share a chat, no message is lost in a merge, and a stored file that can't
// be read is not written over.
class PhoneChats : public ::testing::Test {
protected:
    // The tests use this path for its parent folder, in which the chats folder lies.
    fs::path settings() const { return dir.path() / "settings.json"; }
    fs::path store() const { return dir.path() / "chats"; }

    // Makes the folder first, because several tests remove it between rounds. Binary mode keeps
    // the bytes as given, and the temporary stream closes at the end of its statement, so the file
    // is complete on return.
    void put_file(const std::string& name, const std::string& bytes) {
        fs::create_directories(store());
        std::ofstream(store() / name, std::ios::binary) << bytes;
    }
    // A missing folder counts as empty. Names of folders are included too, and the set makes the
    // comparison independent of the directory's order.
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (fs::exists(store()))
            for (const auto& e : fs::directory_iterator(store())) names.insert(e.path().filename().string());
        return names;
    }
    // A refused merge is recorded as a failure and gives a null value, so the test goes on to its
    // other checks. ASSERT can't be used here because the function returns a value.
    json merge(const json& chat) {
        auto merged = chats.merge(chat);
        EXPECT_TRUE(merged) << merged.error();
        return merged.value_or(json());
    }
    // Keeps the order of the list, so a comparison checks the sorting as well.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        auto list = chats.list();
        for (const auto& entry : list["chats"]) ids.push_back(entry["id"]);
        return ids;
    }

    // Must stay above chats: members are built in this order and destroyed in reverse, so the
    // folder is there before the store and outlives it.
    test::TempDir dir;
    PhoneChatsStore chats{dir.path() / "settings.json"};
};

TEST_F(PhoneChats, FileNamesKeepPlainIdsAndSeparateTheRest) {
    // Eighty characters is the longest id that keeps its plain name; one more, as in eighty + "x"
    // below, and the name is cut and marked.
    const std::string eighty(80, 'k');
    const std::pair<std::string, std::string> plain[] = {
        {"chat-1_A", "chat-1_A.json"},
        {eighty, eighty + ".json"},
    };
    for (const auto& [id, name] : plain) EXPECT_EQ(phone_chat_path(settings(), id)->filename(), name) << id;

    // Other ids keep their filtered form in front, so the folder stays readable.
    const std::pair<std::string, std::string> filtered[] = {
        {"ab/c.d:e", "abcde."},
        {"Über", "ber."},
        {std::string(100, 'k'), eighty + "."},
        {eighty + "x", eighty + "."},
    };
    std::set<std::string> names;
    for (const auto& [id, front] : filtered) {
        auto name = phone_chat_path(settings(), id)->filename().string();
        EXPECT_TRUE(name.starts_with(front) && name.ends_with(".json")) << id << " gave " << name;
        // A marked name is the front with its dot, 16 more characters and ".json". For "ab/c.d:e"
        // that is 6 + 16 + 5 = 27.
        EXPECT_EQ(name.size(), front.size() + 16 + 5) << name;
        names.insert(name);
    }
    // The two long ids share the same front, so only the 16 characters can keep their names apart.
    EXPECT_EQ(names.size(), std::size(filtered));

    // Ü is no plain character, so "ÜÜ" keeps as little as "!!!" and gets no path at all, while
    // "Über" above still keeps "ber".
    for (const std::string id : {"", "!!!", "ÜÜ"}) EXPECT_FALSE(phone_chat_path(settings(), id)) << id;
    EXPECT_EQ(phone_chat_path(settings(), "x")->parent_path(), store());
    // No chat was stored in this test, so asking for a path is enough to create the folder.
    EXPECT_TRUE(fs::is_directory(store()));
}

TEST_F(PhoneChats, IdsThatFilterAlikeStayTwoChats) {
    // The first three all filter to "ab". The last two filter to the same 90 letters, which are
    // over the limit of 80 and cut alike.
    const std::string ids[] = {"ab", "a.b", "a:b", std::string(90, 'z'), std::string(90, 'z') + "!"};
    for (const auto& id : ids) merge({{"id", id}, {"title", "title of " + id}, {"updatedAt", 1}});
    EXPECT_EQ(files().size(), std::size(ids));
    for (const auto& id : ids) EXPECT_EQ(chats.read(id).value_or(json())["title"], "title of " + id);

    // Forgetting one must leave the two that filter to the same letters.
    ASSERT_TRUE(chats.forget("a.b"));
    EXPECT_FALSE(chats.read("a.b"));
    EXPECT_TRUE(chats.read("ab"));
    EXPECT_TRUE(chats.read("a:b"));
}

// A plain filtered name may hold a chat whose id is not plain. The store therefore compares the id
// inside the file with the one asked for before it reads, moves or deletes it.
TEST_F(PhoneChats, AChatUnderItsEarlierSharedNameIsStillFound) {
    put_file("ab.json", R"({"id":"a.b","title":"kept","updatedAt":5,"messages":[{"id":"m1","time":1}]})");
    EXPECT_EQ(chats.read("a.b").value_or(json())["title"], "kept");
    // That file holds another chat than these.
    EXPECT_FALSE(chats.read("a:b"));
    EXPECT_FALSE(chats.read("a..b!"));

    // The next merge moves it to its own name with everything it held.
    auto merged = merge({{"id", "a.b"}, {"updatedAt", 9}, {"messages", {{{"id", "m2"}, {"time", 2}}}}});
    // m1 comes from the file under the shared name and m2 from this post.
    EXPECT_EQ(merged["messages"].size(), 2u);
    EXPECT_EQ(files(), std::set<std::string>{phone_chat_path(settings(), "a.b")->filename().string()});
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"a.b"});

    // Forgetting finds it under the earlier name too, and only when it is this chat.
    put_file("xy.json", R"({"id":"x.y"})");
    // The shared name now belongs to the chat "ab" itself, while "a.b" lies under its own name
    // since the merge.
    put_file("ab.json", R"({"id":"ab"})");
    // "x/y" filters to "xy" as well, but the file there says "x.y". Each value_or here gives the
    // opposite of the expected answer, so an error fails the check too.
    EXPECT_EQ(chats.forget("x/y").value_or(Forgotten::deleted), Forgotten::not_stored);
    EXPECT_EQ(chats.forget("x.y").value_or(Forgotten::not_stored), Forgotten::deleted);
    EXPECT_EQ(chats.forget("a.b").value_or(Forgotten::not_stored), Forgotten::deleted);
    // Forgetting "a.b" took its own file and left the other chat's.
    EXPECT_EQ(files(), std::set<std::string>{"ab.json"});
    // An earlier chat whose id kept no character at all sat in ".json".
    put_file(".json", R"({"id":"!!!","title":"bare"})");
    // This id has no path of its own, so it can be found only by the id written in the bare
    // ".json". The empty id must not be handed that chat.
    EXPECT_EQ(chats.read("!!!").value_or(json())["title"], "bare");
    EXPECT_FALSE(chats.read(""));
}

// The reverse case: the plain id "ab" owns the name ab.json, but another chat is lying there.
// Reading and forgetting leave that file alone; a merge has to move it first, or it would be
// overwritten.
TEST_F(PhoneChats, AnotherChatUnderThisSharedNameMovesOutOfItsWay) {
    const std::string earlier = R"({"id":"a.b","title":"A.B","updatedAt":4,"messages":[{"id":"m1","time":1}]})";
    put_file("ab.json", earlier);
    EXPECT_FALSE(chats.read("ab"));
    EXPECT_EQ(chats.forget("ab").value_or(Forgotten::deleted), Forgotten::not_stored);
    EXPECT_EQ(read_file(store() / "ab.json").value_or(""), earlier);

    merge({{"id", "ab"}, {"title", "AB"}});
    EXPECT_EQ(chats.read("ab").value_or(json())["title"], "AB");
    // The moved chat is compared whole, so the move may not change a field.
    EXPECT_EQ(chats.read("a.b").value_or(json()), json::parse(earlier));

    // Where the other chat has a file of its own already, the two are joined.
    fs::remove_all(store());
    // Gives "a.b" its own file first, so that the copy planted next is a second one of the same
    // chat.
    merge({{"id", "a.b"}, {"title", "A.B"}, {"updatedAt", 6}, {"messages", {{{"id", "m0"}, {"time", 0}}}}});
    put_file("ab.json", earlier);
    merge({{"id", "ab"}, {"title", "AB"}});
    auto joined = chats.read("a.b").value_or(json());
    // m0 was in the chat's own file and m1 in the one under the shared name; the joined messages
    // stand in time order.
    EXPECT_EQ(joined["messages"], (json{{{"id", "m0"}, {"time", 0}}, {{"id", "m1"}, {"time", 1}}}));
    EXPECT_EQ(files().size(), 2u);
}

// The copy with the higher updatedAt gives the fields, and a field that only the older copy has is
// dropped, like mainModel in the third case. Messages and pictures are the exception: they are
// joined from both. The result's updatedAt is the highest of both copies and the last message's
// time.
TEST_F(PhoneChats, MergeTable) {
    // A null id or text leaves the key out. An id of "" is written, which is a different case: two
    // such messages share one key, so of the times 8 and 9 only the later entry stays.
    auto msg = [](json id, json time, json text = nullptr) {
        json m{{"time", time}};
        if (!id.is_null()) m["id"] = id;
        if (!text.is_null()) m["text"] = text;
        return m;
    };
    struct Case {
        const char* name;
        json stored;  // null: nothing stored
        json incoming;
        json expected;
    };
    // Messages are walked older copy first, then newer. A key seen again takes the newer version
    // but keeps its place, and a stable sort by time follows. With z and y at 5 in the older copy
    // and x at 5 and w at 1 in the newer, the walk gives z, y, x, w and the sort w, z, y, x. A
    // message that is no object sorts as time 0, which puts "text" before "hi" at 3.
    const Case cases[] = {
        {"nothing stored: the incoming chat exactly as it came",
         nullptr,
         {{"id", "c"}, {"updatedAt", 3}, {"imageData", json::object()}, {"messages", {msg("b", 9), msg("a", 1)}}},
         {{"id", "c"}, {"updatedAt", 3}, {"imageData", json::object()}, {"messages", {msg("b", 9), msg("a", 1)}}}},
        {"the stored copy is newer: its versions win, places come from the older copy, time order",
         {{"id", "c"}, {"title", "stored"}, {"updatedAt", 20}, {"messages", {msg("1", 5, "A"), msg(nullptr, 7, "x")}}},
         {{"id", "c"}, {"title", "incoming"}, {"updatedAt", 10}, {"messages", {msg("1", 5, "A'"), msg("2", 6)}}},
         {{"id", "c"}, {"title", "stored"}, {"updatedAt", 20},
          {"messages", {msg("1", 5, "A"), msg("2", 6), msg(nullptr, 7, "x")}}}},
        {"equal updatedAt: the incoming copy is the newer",
         {{"id", "c"}, {"title", "stored"}, {"updatedAt", 4}, {"mainModel", "grok"}},
         {{"id", "c"}, {"title", "incoming"}, {"updatedAt", 4}},
         {{"id", "c"}, {"title", "incoming"}, {"updatedAt", 4}, {"messages", json::array()}}},
        {"a last message later than both copies gives updatedAt",
         {{"id", "c"}, {"updatedAt", 2}, {"messages", {msg("a", 50)}}},
         {{"id", "c"}, {"updatedAt", 3}, {"messages", {msg("b", 40)}}},
         {{"id", "c"}, {"updatedAt", 50}, {"messages", {msg("b", 40), msg("a", 50)}}}},
        {"messages without ids meet by time and text; non-objects all share one key",
         {{"id", "c"}, {"updatedAt", 1}, {"messages", {msg(nullptr, 3, "hi"), 7, msg(nullptr, 3, "other")}}},
         {{"id", "c"}, {"updatedAt", 2}, {"messages", {"text", msg(nullptr, 3, "hi"), msg("", 8), msg("", 9)}}},
         {{"id", "c"}, {"updatedAt", 9}, {"messages", {"text", msg(nullptr, 3, "hi"), msg(nullptr, 3, "other"),
                                                       msg("", 9)}}}},
        {"equal times keep the order of the walk",
         {{"id", "c"}, {"updatedAt", 1}, {"messages", {msg("z", 5), msg("y", 5)}}},
         {{"id", "c"}, {"updatedAt", 2}, {"messages", {msg("x", 5), msg("w", 1)}}},
         {{"id", "c"}, {"updatedAt", 5}, {"messages", {msg("w", 1), msg("z", 5), msg("y", 5), msg("x", 5)}}}},
        {"pictures of both copies, the newer one's value winning",
         {{"id", "c"}, {"updatedAt", 1}, {"imageData", {{"a", "old-a"}, {"b", "old-b"}}}},
         {{"id", "c"}, {"updatedAt", 2}, {"imageData", {{"b", "new-b"}, {"c", "new-c"}}}},
         {{"id", "c"}, {"updatedAt", 2}, {"messages", json::array()},
          {"imageData", {{"a", "old-a"}, {"b", "new-b"}, {"c", "new-c"}}}}},
        {"no pictures on either side: no imageData, even an empty one",
         {{"id", "c"}, {"updatedAt", 1}, {"imageData", "not an object"}},
         {{"id", "c"}, {"updatedAt", 2}, {"imageData", json::object()}},
         {{"id", "c"}, {"updatedAt", 2}, {"messages", json::array()}}},
        {"updatedAt out of range or not whole counts as 0, so a negative one is older",
         {{"id", "c"}, {"title", "stored"}, {"updatedAt", 1.5}},
         {{"id", "c"}, {"title", "incoming"}, {"updatedAt", -5}},
         {{"id", "c"}, {"title", "stored"}, {"updatedAt", 0}, {"messages", json::array()}}},
        {"a stored value that is no chat is replaced, not merged into nothing",
         json::array({1, 2}),
         {{"id", "c"}, {"title", "t"}, {"updatedAt", -1}},
         {{"id", "c"}, {"title", "t"}, {"updatedAt", -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears what an earlier case kept aside, so each case starts from its own stored
        // copy alone.
        fs::remove_all(store());
        // Written by hand, so a stored copy may have forms that a merge would refuse, such as an
        // array.
        if (!c.stored.is_null()) put_file("c.json", c.stored.dump());
        auto merged = merge(c.incoming);
        EXPECT_EQ(merged, c.expected);
        // The file holds exactly what was answered, compact with sorted keys.
        EXPECT_EQ(read_file(store() / "c.json").value_or(""), c.expected.dump());
    }
}

TEST_F(PhoneChats, IntegerFields) {
    // The third value is the largest a signed 64-bit integer holds; one more gives 0 instead of
    // wrapping to a negative. 5.0 is stored as a floating value and counts as 0 although it is
    // whole, and a number in quotes is not converted.
    const std::pair<json, std::int64_t> cases[] = {
        {json{{"t", 42}}, 42},
        {json{{"t", -42}}, -42},
        {json{{"t", 9223372036854775807ULL}}, 9223372036854775807LL},
        {json{{"t", 9223372036854775808ULL}}, 0},
        {json::parse(R"({"t": 1e30})"), 0},
        {json::parse(R"({"t": 5.0})"), 0},
        {json{{"t", "30"}}, 0},
        {json{{"t", nullptr}}, 0},
        {json{{"u", 3}}, 0},
        {json::array({3}), 0},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(int_field(value, "t"), expected) << value.dump();
}

TEST_F(PhoneChats, AChatWithoutAUsableIdIsRefusedAndNothingWritten) {
    // Values that are no object, ids that are missing or no string, and ids of which no character
    // is kept.
    const json refused[] = {json::array({1}), "id", json{{"title", "x"}}, json{{"id", 5}}, json{{"id", ""}},
                            json{{"id", "!!!"}}, json{{"id", "..//"}}};
    for (const auto& chat : refused) {
        auto merged = chats.merge(chat);
        ASSERT_FALSE(merged) << chat.dump();
        EXPECT_EQ(merged.error(), "That chat has no id.");
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(PhoneChats, AStoredFileThatHoldsNoChatIsKeptAside) {
    // Three ways to hold no chat: JSON that breaks off, valid JSON that is no object, and bytes
    // that are not UTF-8.
    const std::string held[] = {R"({"id":"c","title":"cut off)", "[1,2]", "\xff\xfe"};
    for (const auto& bytes : held) {
        fs::remove_all(store());
        put_file("c.json", bytes);
        EXPECT_EQ(merge({{"id", "c"}, {"title", "new"}})["title"], "new");
        // The bytes are compared exactly, so the file has to be moved as it is and not written
        // anew from a parsed value.
        EXPECT_EQ(read_file(store() / "c.json.unreadable").value_or(""), bytes);
        // The copy kept aside no longer ends in ".json", so the list doesn't show it as a second
        // chat.
        EXPECT_EQ(listed_ids(), std::vector<std::string>{"c"});
    }
    // A readable chat is merged, not moved.
    merge({{"id", "c"}, {"title", "newer"}});
    // Still two files: the second merge found a chat it could read and set nothing aside.
    EXPECT_EQ(files(), (std::set<std::string>{"c.json", "c.json.unreadable"}));
}

TEST_F(PhoneChats, EveryUnreadableFileIsKeptAsideApart) {
    const std::string held[] = {"first broken", "second broken", "third broken"};
    for (const auto& bytes : held) {
        // Breaks the good file that the round before left, so each merge meets a new unreadable
        // file while the earlier names are taken.
        put_file("c.json", bytes);
        EXPECT_EQ(merge({{"id", "c"}, {"title", bytes}})["title"], bytes);
    }
    // The first takes the bare suffix and numbering starts at 2, so no copy replaces an earlier
    // one.
    EXPECT_EQ(read_file(store() / "c.json.unreadable").value_or(""), "first broken");
    EXPECT_EQ(read_file(store() / "c.json.unreadable-2").value_or(""), "second broken");
    EXPECT_EQ(read_file(store() / "c.json.unreadable-3").value_or(""), "third broken");
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"c"});
    EXPECT_EQ(files(), (std::set<std::string>{"c.json", "c.json.unreadable", "c.json.unreadable-2",
                                              "c.json.unreadable-3"}));
}

TEST_F(PhoneChats, AnUnreadableFileThatCantBeKeptAsideIsNotWrittenOver) {
    // Every name a copy kept aside may take is taken.
    put_file("c.json.unreadable", "kept");
    // With the bare suffix above, the numbers 2 to 1000 make 999 + 1 = 1000 copies, which is the
    // limit.
    for (int n = 2; n <= 1000; ++n) put_file("c.json.unreadable-" + std::to_string(n), "kept");
    put_file("c.json", "broken");
    auto merged = chats.merge({{"id", "c"}, {"title", "new"}});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), "The stored copy of that chat can't be read and couldn't be kept aside: 1000 are kept already.");
    // The merge is refused before anything is written, so the broken bytes remain in place.
    EXPECT_EQ(read_file(store() / "c.json").value_or(""), "broken");
    // The 1000 copies and c.json itself: the refused merge left no other file behind.
    EXPECT_EQ(files().size(), 1001u);
}

TEST_F(PhoneChats, AFailedWriteKeepsTheStoredCopy) {
    merge({{"id", "c"}, {"title", "first"}});
    // A folder where the temporary file would go makes the write fail.
    fs::create_directories(store() / "c.json.tmp" / "x");
    // New contents go to c.json.tmp before they take the place of c.json, so a write that fails at
    // that step doesn't touch the stored copy.
    auto merged = chats.merge({{"id", "c"}, {"title", "second"}});
    EXPECT_FALSE(merged);
    EXPECT_EQ(chats.read("c").value_or(json())["title"], "first");
}

// Every merge reads the stored chat, adds to it and writes it back. If two of them overlapped, the
// later write would drop the other's message and the count would fall short.
TEST_F(PhoneChats, ParallelPostsOfOneChatKeepEveryMessage) {
    constexpr int k_phones = 6;
    constexpr int k_posts = 15;
    std::vector<std::thread> phones;
    for (int p = 0; p < k_phones; ++p) {
        // p is captured by value, because the loop changes it while the threads are running.
        phones.emplace_back([this, p] {
            for (int i = 0; i < k_posts; ++i) {
                // Ids such as "2-7" differ between all phones and posts, so no message can replace
                // another, though their times repeat.
                json message{{"id", std::to_string(p) + "-" + std::to_string(i)}, {"time", i}};
                (void)chats.merge({{"id", "shared"}, {"updatedAt", i}, {"messages", {message}}});
            }
        });
    }
    for (auto& phone : phones) phone.join();
    auto chat = chats.read("shared");
    ASSERT_TRUE(chat);
    // 6 phones times 15 posts makes 90. The results of the merges are not checked in the threads,
    // so a refused one shows here as a missing message.
    EXPECT_EQ((*chat)["messages"].size(), std::size_t(k_phones * k_posts));
    EXPECT_EQ(files(), std::set<std::string>{"shared.json"});
}

// A pipe, an endless device, a folder or a file of gigabytes as a chat's
// file: the list and the read pass it over at once, and the next post of
// that chat keeps it aside.
TEST_F(PhoneChats, WhatIsNoFileIsPassedOverAtOnceAndKeptAsideBeforeAMerge) {
    for (test::Damage damage : {test::Damage::pipe, test::Damage::endless, test::Damage::folder, test::Damage::giant}) {
        SCOPED_TRACE(test::damage_name(damage));
        fs::remove_all(store());
        fs::create_directories(store());
        test::damage_file(store() / "c.json", damage, "", "");
        // Run under a time limit, so that a read that blocks on a pipe or doesn't end fails the
        // test instead of hanging it.
        auto list = test::within_seconds([this] { return chats.list(); }, store() / "c.json");
        ASSERT_TRUE(list) << "the list waited";
        EXPECT_EQ(*list, (json{{"chats", json::array()}}));
        auto read = test::within_seconds([this] { return chats.read("c"); }, store() / "c.json");
        ASSERT_TRUE(read) << "the read waited";
        // Two layers: the outer value says the call came back in time, the inner nullopt that
        // there is no chat.
        EXPECT_EQ(*read, std::nullopt);
        auto merged = test::within_seconds([this] { return chats.merge({{"id", "c"}, {"title", "new"}}); },
                                           store() / "c.json");
        ASSERT_TRUE(merged) << "the merge waited";
        // Here too the outer value is about time, and the inner one says whether the merge was
        // accepted.
        ASSERT_TRUE(*merged) << merged->error();
        EXPECT_EQ(files(), (std::set<std::string>{"c.json", "c.json.unreadable"}));
        EXPECT_EQ(listed_ids(), std::vector<std::string>{"c"});
    }
}

// Entries are sorted by updatedAt, highest first. A title that is no string becomes "Chat", but an
// empty string stays empty, and count is the number of entries in messages, whatever they are.
TEST_F(PhoneChats, ListIsNewestFirstAndSkipsWhatIsNoChat) {
    merge({{"id", "old"}, {"title", ""}, {"updatedAt", 10}, {"model", "ollama/gemma3"}, {"messages", {1, 2, 3}}});
    merge({{"id", "new"}, {"title", 7}, {"updatedAt", 30}});
    merge({{"id", "mid"}, {"title", "Mid"}, {"updatedAt", 20}, {"mixed", true}});
    // The files planted from here on test the filter: notes.txt and left.json.tmp don't end in
    // ".json", broken.json doesn't parse, and std::filesystem sees no extension in a bare ".json".
    put_file("notes.txt", R"({"id":"txt"})");
    put_file("left.json.tmp", R"({"id":"tmp"})");
    put_file("broken.json", R"({"id":"broken")");
    put_file("null.json", "null");
    put_file(".json", R"({"id":"hidden"})");

    auto list = chats.list();
    json expected = {{"chats",
                      {{{"id", "new"}, {"title", "Chat"}, {"updatedAt", 30}, {"count", 0}, {"kind", "other"}},
                       {{"id", "mid"}, {"title", "Mid"}, {"updatedAt", 20}, {"count", 0}, {"kind", "mixed"}},
                       {{"id", "old"}, {"title", ""}, {"updatedAt", 10}, {"count", 3}, {"kind", "gemini"}},
                       {{"id", ""}, {"title", "Chat"}, {"updatedAt", 0}, {"count", 0}, {"kind", "other"}}}}};
    // null.json does parse, so it appears as the last entry with the fallback values: an empty id,
    // the title "Chat" and updatedAt 0.
    EXPECT_EQ(list, expected);
}

TEST_F(PhoneChats, ListOfAStoreThatCantBeMadeIsEmpty) {
    // An ordinary file where a parent folder is needed, so the chats folder can't be created
    // beneath it.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EQ(PhoneChatsStore(dir.path() / "file" / "settings.json").list(), (json{{"chats", json::array()}}));
    // A store that has no chats yet gives the same shape, so a caller finds the array in both
    // cases.
    EXPECT_EQ(chats.list(), (json{{"chats", json::array()}}));
}

TEST_F(PhoneChats, ForgettingSaysWhatHappened) {
    merge({{"id", "c"}});
    // The fallback is the opposite of the expected answer, so an error can't pass for a success.
    EXPECT_EQ(chats.forget("c").value_or(Forgotten::not_stored), Forgotten::deleted);
    EXPECT_EQ(chats.forget("c").value_or(Forgotten::deleted), Forgotten::not_stored);
    // An id that can have no file is simply not stored; merge, by contrast, refuses it.
    EXPECT_EQ(chats.forget("!!!").value_or(Forgotten::deleted), Forgotten::not_stored);
    // A file that stays is a failure with the system's reason.
    fs::create_directories(store() / "stuck.json" / "inside");
    auto stuck = chats.forget("stuck");
    ASSERT_FALSE(stuck);
    // The text comes from the system, so it is only checked for being there.
    EXPECT_FALSE(stuck.error().empty());
}

TEST_F(PhoneChats, Kinds) {
    // The order of the rules decides. mixed wins, but only as a true boolean; then mainModel is
    // used if it is a string with content, otherwise model. "claude-cli/" and "claude-desktop" are
    // matched on the whole lower-cased name, so "claude-cli" without the slash is plain claude.
    // The families are matched at the start of what follows the last slash: "a/b/gemini-pro" gives
    // gemini, while "ΣGROK" gives other because it doesn't begin with grok. gemma counts as
    // gemini, and o1, o3 and o4 as gpt, but o2 doesn't.
    const std::pair<json, std::string> cases[] = {
        {{{"model", "claude-cli/opus"}}, "claude-cli"},
        {{{"model", "claude-cli"}}, "claude"},
        {{{"model", "claude-desktop/Plan"}}, "claude-desktop"},
        {{{"model", "Claude-Desktop-id/abc"}}, "claude-desktop"},
        {{{"model", "ollama/Gemma3:4b"}}, "gemini"},
        {{{"model", "openai/o3-mini"}}, "gpt"},
        {{{"model", "o2"}}, "other"},
        {{{"model", "chatgpt/gpt-5"}}, "gpt"},
        {{{"model", "ChatGPT-4o"}}, "gpt"},
        {{{"model", "o1"}}, "gpt"},
        {{{"model", "ollama/o4x"}}, "gpt"},
        {{{"model", "ollama/DeepSeek-r1"}}, "deepseek"},
        {{{"model", "a/b/gemini-pro"}}, "gemini"},
        {{{"model", "ollama/claude-like"}}, "claude"},
        {{{"mainModel", ""}, {"model", "grok-4"}}, "grok"},
        {{{"mainModel", "gpt-4"}, {"model", "grok-4"}}, "gpt"},
        {{{"mainModel", 5}, {"model", "grok-4"}}, "grok"},
        {{{"mixed", true}, {"model", "claude-cli/opus"}}, "mixed"},
        {{{"mixed", "true"}, {"model", "gpt"}}, "gpt"},
        // Lower-cased before the families are matched, beyond ASCII too.
        {{{"model", "ΣGROK"}}, "other"},
        {{{"model", "x/GROK"}}, "grok"},
        {{{"model", "x/"}}, "other"},
        {json::object(), "other"},
        {json::array(), "other"},
    };
    for (const auto& [chat, kind] : cases) EXPECT_EQ(chat_kind(chat), kind) << chat.dump();
}

}  // namespace
}  // namespace orvel
