/*
 * Puts the list of linked and blocked devices through reading, writing, changing and recovery from
 * damage, using real files in a temporary folder. The format is tested through plain functions,
 * and the rest through the store that an app state owns. Those tests often write or read the file
 * around the store, so that what it keeps in memory can't pass for what is on the disk. A change
 * reads the list, alters it and saves it with a copy beside it, and its outcome is looked for in
 * the file, in later reads and in the activity log.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "app/devices.hpp"
#include "app/state.hpp"
#include "support/damaged_store.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using devices::Device;
using devices::Store;

// A file that can't be read fails the test here and gives an empty text, so the comparison after
// it still runs.
std::string golden(const char* name) {
    auto text = read_file(std::filesystem::path(ORVEL_SOURCE_DIR) / "tests" / "unit" / "app" / "golden" / name);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

class DevicesStoreTest : public ::testing::Test {
protected:
    // Declared first because the members below take their paths from it; it is also destroyed
    // last, after the state that uses the folder.
    test::TempDir dir;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<AppState> state =
        make_app_state(sink, dir.path() / "settings.json", nullptr, Settings{}, test::temp_secrets(dir.path()));
    // The same path the store works out from settings.json, so tests can reach its file directly.
    std::filesystem::path file = dir.path() / "devices.json";

    // Writes the file behind the store's back and leaves the copy alone, as another program would.
    void put(const Store& store) { ASSERT_TRUE(platform::write_file_atomic(file, devices_file_text(store))); }
    // Reads the file afresh, so it shows what was really saved and not what the store remembers.
    Store stored() { return read_devices_file(state->settings_path); }
};

TEST(DevicesFilePath, FollowsTheSettingsFile) {
    EXPECT_EQ(devices_file_path("/a/b/settings.json"), std::filesystem::path("/a/b/devices.json"));
    EXPECT_EQ(devices_file_path("settings.json"), std::filesystem::path("devices.json"));
    EXPECT_EQ(devices_file_path("rel/settings.json"), std::filesystem::path("rel/devices.json"));
}

// Unknown keys are passed over, even with duplicates inside them, and both lists may be absent.
// Known keys are strict: a duplicate, a missing field or a wrong type makes the whole text
// unreadable, not just that device.
TEST(DevicesReader, Rules) {
    struct Case {
        const char* text;
        bool readable;
    };
    // 9223372036854775808 is one more than the largest signed 64-bit number, so it is refused and
    // not wrapped or rounded. "{} []" fails because something follows the first value.
    const Case cases[] = {
        {R"({})", true},
        {R"({"devices": []})", true},
        {R"({"blocked": ["a"], "later": {"x": 1, "x": 2}})", true},
        {R"({"devices": [{"id": "a", "name": "n", "first_seen": 1, "last_seen": 2, "extra": 0}]})", true},
        {R"({"devices": [{"id": "a", "name": "n", "first_seen": 1}]})", false},
        {R"({"devices": [{"id": "a", "name": "n", "first_seen": 1, "last_seen": 1.5}]})", false},
        {R"({"devices": [{"id": "a", "name": "n", "first_seen": 1, "last_seen": 9223372036854775808}]})", false},
        {R"({"devices": [{"id": 1, "name": "n", "first_seen": 1, "last_seen": 2}]})", false},
        {R"({"devices": [{"id": "a", "id": "b", "name": "n", "first_seen": 1, "last_seen": 2}]})", false},
        {R"({"devices": [], "devices": []})", false},
        {R"({"blocked": [1]})", false},
        {R"({"devices": null})", false},
        {R"({} [])", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_devices(c.text).has_value(), c.readable) << c.text;
}

// Compares byte for byte, so a change in spacing, key order or escaping fails here even if the
// reader would accept it.
TEST(DevicesWriter, GoldenBytes) {
    Store store{{Device{"p1", "Phone \"one\"", -5, 9}, Device{"pc2", "Desk PC", 1700000000000, 1700000000001}},
                {"gone1", "gone2"}};
    EXPECT_EQ(devices_file_text(store), golden("devices.json"));
    EXPECT_EQ(devices_file_text(Store{}), golden("devices_empty.json"));
}

TEST(DevicesFile, EveryFieldSurvivesARoundTrip) {
    // The values most likely to be lost on the way: both ends of the 64-bit range, a negative
    // time, quotes that need escaping and a two-byte UTF-8 letter.
    const Store store{{Device{"p1", "Phone \"one\" \xC3\xA9", INT64_MIN, INT64_MAX},
                       Device{"pc2", "Desk PC", 1700000000000, -1}},
                      {"gone1", "gone2"}};
    auto back = parse_devices(devices_file_text(store));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, store);
}

TEST_F(DevicesStoreTest, AMissingFileReadsEmpty) {
    EXPECT_TRUE(state->devices().list().empty());
    // Forgetting an unknown id is told apart from a failed save, and it neither creates the file
    // nor logs a line.
    auto forgot = state->devices().forget("x");
    ASSERT_FALSE(forgot);
    EXPECT_EQ(forgot.error().kind, devices::ForgetFailure::not_linked);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(state->log().entries().empty());
}

// Kept aside with a line in the log, whatever was found in the file's place,
// and the copy read instead: the unlinked id stays blocked. The next change
// writes the file again.
TEST_F(DevicesStoreTest, ADamagedFileIsKeptAsideAndTheCopyReadInItsPlace) {
    const Store before{{Device{"a", "A", 1, 2}}, {"gone"}};
    // Valid JSON whose "blocked" is a string and not a list, for the damage that only the type
    // checks can notice.
    const std::string wrong_types = R"({"devices": [], "blocked": "gone"})";
    for (test::Damage damage : test::k_every_damage) {
        SCOPED_TRACE(test::damage_name(damage));
        // A folder and a state for each kind of damage, so that the counts of log lines and of
        // files kept aside start from zero.
        const auto folder = dir.path() / ("damage-" + std::to_string(static_cast<int>(damage)));
        std::filesystem::create_directory(folder);
        auto fresh =
            make_app_state(sink, folder / "settings.json", nullptr, Settings{}, test::temp_secrets(dir.path()));
        // Saved through the store and not with put(), because the store also writes the copy that
        // the recovery needs.
        ASSERT_TRUE(fresh->devices().update([&](Store& s) {
            s = before;
            return true;
        }));
        const auto path = devices_file_path(fresh->settings_path);
        EXPECT_EQ(read_file(devices_backup_path(fresh->settings_path)).value_or(""), devices_file_text(before));
        test::damage_file(path, damage, devices_file_text(before), wrong_types);

        // Run with a time limit, since what stands in the file's place might make a read wait. The
        // lambda holds its own pointer to the state, which therefore lives as long as the read
        // does.
        auto read = test::within_seconds([fresh] { return fresh->devices().read(); }, path);
        ASSERT_TRUE(read) << "the read waited";
        EXPECT_EQ(*read, before);
        auto log = fresh->log().entries();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].kind, "err");
        EXPECT_TRUE(log[0].text.starts_with("devices.json couldn't be read; kept it as ")) << log[0].text;
        EXPECT_TRUE(log[1].text.starts_with("Read the devices list from its copy")) << log[1].text;
        // Each name that matches adds 1, so this also catches a damaged file being kept twice.
        std::size_t kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
            kept += entry.path().filename().string().starts_with("devices.json.unreadable-");
        EXPECT_EQ(kept, 1u);

        ASSERT_TRUE(fresh->devices().forget("a"));
        // "gone" is still blocked ahead of "a", so the change was built on the copy. Starting from
        // an empty list would have let an unlinked device back in.
        EXPECT_EQ(read_devices_file(fresh->settings_path), (Store{{}, {"gone", "a"}}));
    }
}

TEST_F(DevicesStoreTest, WithTheCopyDamagedToo) {
    put(Store{{}, {"gone"}});
    // Only the copy is damaged here, and the good file is read without looking at it.
    test::damage_file(devices_backup_path(state->settings_path), test::Damage::cut, devices_file_text(Store{}), "");
    EXPECT_EQ(state->devices().read(), (Store{{}, {"gone"}})) << "the copy is read only for a damaged file";

    test::damage_file(file, test::Damage::not_json, "", "");
    // With neither readable the list starts empty, and both files have been moved from their
    // places, so the next read doesn't meet the same damage.
    EXPECT_EQ(state->devices().read(), Store{});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(devices_backup_path(state->settings_path)));
    auto log = state->log().entries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].text.starts_with("devices.backup.json couldn't be read; kept it as ")) << log[1].text;
}

// A write that fails leaves the store as it was for every later read, the
// kept look included, and says so: the device stays linked.
TEST_F(DevicesStoreTest, AFailedWriteChangesNothing) {
    DevicesStore& devices = state->devices();
    ASSERT_TRUE(devices.update([](Store& s) {
        s.devices.push_back(Device{"a", "A", 1, 1});
        return true;
    }));
    const std::string before = read_file(file).value_or("");
    {
        // Sixteen bytes are too few for the list, so both changes in this block fail to save. The
        // limit ends with the block.
        test::FileSizeLimit full(16);
        auto forgot = devices.forget("a");
        ASSERT_FALSE(forgot);
        EXPECT_EQ(forgot.error().kind, devices::ForgetFailure::not_saved);
        EXPECT_TRUE(forgot.error().text.starts_with("Couldn't save the devices list: ")) << forgot.error().text;
        // The change itself returns true, so the false comes from the save: success means that the
        // list is on the disk.
        EXPECT_FALSE(devices.update([](Store& s) {
            s.blocked.push_back("b");
            return true;
        }));
    }
    EXPECT_EQ(read_file(file).value_or(""), before);
    EXPECT_EQ(devices.read(), (Store{{Device{"a", "A", 1, 1}}, {}}));
    // Nothing kept counts as 0 and passes as well; what must not happen is a kept list that holds
    // the unsaved "b".
    EXPECT_EQ(devices.look_if_kept([](const Store& s) { return s.blocked.size(); }).value_or(0), 0u);
    // The line saying a device was unlinked is of kind "info", and it would be untrue here.
    for (const auto& entry : state->log().entries()) EXPECT_NE(entry.kind, "info") << entry.text;
}

TEST_F(DevicesStoreTest, ListsNewestFirstKeepingFileOrderForTies) {
    // Sorted by the last number, last_seen: 9, 5, 5, -1. "a" and "c" tie at 5 and stay in file
    // order, which needs a stable sort.
    put(Store{{Device{"a", "A", 0, 5}, Device{"b", "B", 0, 9}, Device{"c", "C", 0, 5}, Device{"d", "D", 0, -1}}, {}});
    std::vector<std::string> ids;
    for (const auto& d : state->devices().list()) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST_F(DevicesStoreTest, ForgettingUnlinksBlocksAndLogsTheName) {
    // Two devices share the id "a", to show that one call removes just the first of them and
    // returns that one's name.
    put(Store{{Device{"a", "Anna's phone", 1, 2}, Device{"b", "B", 1, 3}, Device{"a", "Second a", 1, 4}}, {"old"}});
    EXPECT_FALSE(state->devices().forget("A")) << "ids compare exactly";
    EXPECT_EQ(state->devices().forget("a").value_or(""), "Anna's phone");
    Store after = stored();
    EXPECT_EQ(after.devices, (std::vector<Device>{Device{"b", "B", 1, 3}, Device{"a", "Second a", 1, 4}}));
    EXPECT_EQ(after.blocked, (std::vector<std::string>{"old", "a"}));
    auto log = state->log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "info");
    EXPECT_EQ(log[0].text, "Anna's phone was unlinked from this PC");

    // The second device with that id goes too; the id keeps its place in the blocked list.
    EXPECT_EQ(state->devices().forget("a").value_or(""), "Second a");
    // Blocking an id that is already blocked adds no second entry.
    EXPECT_EQ(stored().blocked, (std::vector<std::string>{"old", "a"}));
}

TEST_F(DevicesStoreTest, TheBlockedListKeepsTheNewest200) {
    Store store{{Device{"new", "N", 1, 1}}, {}};
    // id0 to id199 fill the list exactly, so blocking "new" makes 201 and the oldest, id0, drops
    // out.
    for (int i = 0; i < 200; ++i) store.blocked.push_back("id" + std::to_string(i));
    put(store);
    EXPECT_EQ(state->devices().forget("new").value_or(""), "N");
    auto blocked = stored().blocked;
    ASSERT_EQ(blocked.size(), 200u);
    EXPECT_EQ(blocked.front(), "id1");
    EXPECT_EQ(blocked.back(), "new");
}

// A change is a read, an edit and a write. If two threads could read the same list, the later
// write would drop the other's device, so the three steps have to happen as one.
TEST_F(DevicesStoreTest, OverlappingChangesDontUndoEachOther) {
    constexpr int threads = 8, per_thread = 20;
    put(Store{{Device{"victim", "V", 1, 1}}, {}});
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; each
        // thread needs its own number for its ids.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                state->devices().update([&](Store& s) {
                    s.devices.push_back(Device{std::to_string(t) + "-" + std::to_string(i), "n", 1, 1});
                    return true;
                });
            }
        });
    }
    workers.emplace_back([&] { state->devices().forget("victim"); });
    for (auto& w : workers) w.join();
    Store after = stored();
    // 8 threads with 20 devices each make 160, with "victim" gone. One lost update would leave
    // fewer, or bring "victim" back.
    EXPECT_EQ(after.devices.size(), std::size_t{threads * per_thread});
    EXPECT_EQ(after.blocked, std::vector<std::string>{"victim"});
}

// The store is kept for looks without a read only while the file is the one
// it came from: any other write, in its place or in place, is read again.
TEST_F(DevicesStoreTest, AKeptStoreIsOnlyLookedAtWhileTheFileIsAsItWasLeft) {
    DevicesStore& devices = state->devices();
    // Gives nullopt instead of reading when the kept store may not match the file, so the caller
    // has to be ready to call read().
    auto blocked = [&] { return devices.look_if_kept([](const Store& s) { return s.blocked; }); };
    EXPECT_EQ(blocked(), std::nullopt) << "nothing read yet";

    devices.update([](Store& s) {
        s.blocked.push_back("a");
        return true;
    });
    EXPECT_EQ(blocked(), std::vector<std::string>{"a"}) << "what was written is what the file holds";

    put(Store{{}, {"b"}});
    EXPECT_EQ(blocked(), std::nullopt) << "another file put in its place";
    EXPECT_EQ(devices.read().blocked, std::vector<std::string>{"b"});
    EXPECT_EQ(blocked(), std::nullopt) << "a file changed this very second isn't kept from a read";

    EXPECT_FALSE(devices.forget("x"));
    // The store's own write makes the list kept again. The result is "b" and "c" without the
    // earlier "a", as the change started from the file and not from the old kept list.
    devices.update([](Store& s) {
        s.blocked.push_back("c");
        return true;
    });
    EXPECT_EQ(blocked(), (std::vector<std::string>{"b", "c"}));
    {
        // The added newline leaves the JSON's meaning as it was, so the change has to be noticed
        // from the file itself and not from its contents.
        std::ofstream in_place(file, std::ios::app);
        in_place << "\n";
    }
    EXPECT_EQ(blocked(), std::nullopt) << "the same file written in place";
    EXPECT_EQ(devices.read().blocked, (std::vector<std::string>{"b", "c"}));

    std::filesystem::remove(file);
    EXPECT_EQ(blocked(), std::nullopt);
    // The copy dates from the store's last change, which is why it holds "c" as well as "b".
    EXPECT_EQ(devices.read().blocked, (std::vector<std::string>{"b", "c"})) << "the copy stands in for the file";
    std::filesystem::remove(devices_backup_path(state->settings_path));
    EXPECT_EQ(devices.read(), Store{});
}

TEST_F(DevicesStoreTest, AFailedWriteIsLoggedAndMakesNoFolder) {
    // The folder "gone" is never made, so the write has nowhere to go. Saving must report that and
    // not create the folder.
    auto lost = make_app_state(sink, dir.path() / "gone" / "settings.json", nullptr, Settings{},
                               test::temp_secrets(dir.path()));
    lost->devices().update([](Store& s) {
        s.devices.push_back(Device{"a", "A", 1, 1});
        return true;
    });
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
    auto log = lost->log().entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "err");
    EXPECT_TRUE(log[0].text.starts_with("Couldn't save the devices list: ")) << log[0].text;
}

}  // namespace
}  // namespace orvel
