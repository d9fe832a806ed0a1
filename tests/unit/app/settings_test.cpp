/*
 * Takes the settings record through its whole life: text is parsed into a record, a record is
 * written back with its secrets protected, and a file is loaded at the start or saved by a running
 * state. The first tests call the parser and the writer directly, with one protector whose key
 * file lies in the test's temporary folder. The later ones go through load_settings, which
 * replaces what it can't read with defaults and sets it aside, and through the state's save,
 * change and commit, where the record in memory, the file and the window's events have to agree.
 * Two prepared records serve as input: one with awkward values for the golden file, one with every
 * field away from its default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "app/codes.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "support/damaged_store.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

// A missing golden is reported here with its reason, and the empty text returned then makes the
// caller's comparison fail as well, so the test can't pass without its golden.
std::string golden(const char* name) {
    auto path = std::filesystem::path(ORVEL_SOURCE_DIR) / "tests" / "unit" / "app" / "golden" / name;
    auto text = read_file(path);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

// Protected values differ on every save; goldens show where they stand.
std::string mask_protected(const std::string& text) {
    static const std::regex protected_value(R"("prot1:[A-Za-z0-9+/=]+")");
    // Only the value is replaced, quotes included. Keys, order, spacing and all unprotected values
    // are still compared byte for byte.
    return std::regex_replace(text, protected_value, "\"<protected>\"");
}

// Three groups of four, drawn from lower-case letters without i, l and o and digits without 0 and
// 1. The match covers the whole string, so extra text around a code fails.
bool is_access_code(const std::string& code) {
    static const std::regex shape("orvel-[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}-[a-hjkmnp-z2-9]{4}");
    return std::regex_match(code, shape);
}

// Values picked to strain the writer: a negative expiry time, the largest 64-bit number, quotes,
// backslashes, control characters and text beyond ASCII. The golden file was written from exactly
// this record, so a change here needs the golden changed too.
Settings full_record() {
    Settings s;
    s.port = 9000;
    s.access_code = "orvel-aaaa-bbbb-cccc";
    s.use_openai = false;
    s.chatgpt = Tokens{"acc-token", "ref-token", "id-token", "acct-1", -1700000000000};
    s.disabled = {"ollama/llama3", "openai/gpt-4o"};
    s.bridge_url = "https://relay.example/bridge";
    s.pc_id = "abcd2345";
    s.pc_secret = "s3cr3t-pc";
    s.email = "me@example.com";
    s.keep_running = true;
    s.old_ids = {"old11111"};
    s.claude_account = "b";
    // The names sit in a map sorted by bytes, so they come out as "A", "a", "b" and then the
    // accented key, whatever order they are given in here.
    s.claude_account_names = {{"b", "home"}, {"a", "work"}, {"\xC3\xA9", "accent"}, {"A", "upper"}};
    s.claude_reply_dir = "C:\\Users\\me\\Replies/\"x\"";
    // Mixes control characters that have a short JSON escape, such as tab and form feed, with ones
    // that have none, such as 0x01 and 0x1f. 0x7f, the multi-byte characters and the slash are
    // ones JSON allows unescaped.
    s.claude_cli_dir = "tab\there\nline\r\b\f\x01\x1f\x7f \xC3\xA9 \xE2\x9C\x93 /";
    s.keep_text_copies = false;
    s.claude_click_from_bottom = -42;
    s.require_2fa = true;
    s.totp_secret = "JBFHX9CSUMMI2IFV";
    s.devices = {Device{"dev12345", "Pixel \xE2\x80\x9Cmine\xE2\x80\x9D", "00ff", 1, INT64_MAX, "phone-7"}};
    return s;
}

// Every field away from its default, nested ones included, and no two fields of
// one kind alike: a field the file forgets, or one read into the wrong member,
// shows as a difference after a round trip.
Settings every_field_changed() {
    // A new settings field has to be given a value here too, or the round-trip test reports it as
    // left at its default.
    Settings s;
    s.port = 9001;
    s.access_code = "orvel-rrrr-tttt-uuuu";
    s.openai_key = "sk-round-trip";
    s.ollama_url = "http://127.0.0.1:11500";
    s.use_openai = false;
    s.use_ollama = false;
    s.use_chatgpt = false;
    s.chatgpt = Tokens{"access-rt", "refresh-rt", "id-rt", "account-rt", 1700000000123};
    s.disabled = {"ollama/disabled"};
    s.known = {"ollama/known", "openai/known"};
    s.use_bridge = false;
    s.bridge_url = "ws://127.0.0.1:9/relay";
    s.pc_id = "pcid7777";
    s.pc_secret = "pc-secret-rt";
    s.email = "rt@example.com";
    s.account_token = "account-token-rt";
    s.account_email = "account@example.com";
    s.keep_running = true;
    s.old_ids = {"old22222", "old33333"};
    s.use_claude_desktop = false;
    s.claude_account = "acct-rt";
    s.claude_account_names = {{"acct-rt", "Round trip"}};
    s.claude_reply_dir = "/replies";
    s.claude_cli_dir = "/cli";
    s.keep_text_copies = false;
    s.claude_click_from_bottom = 77;
    s.require_2fa = true;
    s.totp_secret = "GEZDGNBVGY3TQOJQ";
    // Two devices show that the list keeps its length and order. The second has an empty last
    // member, which goes unreported because collect_alike looks only at the first element of a
    // list.
    s.devices = {Device{"dev-a", "Phone A", "aa11", 5, 6, "phone-a"}, Device{"dev-b", "Phone B", "bb22", 7, 8, ""}};
    return s;
}

// The JSON pointers where two written records hold the same value; nested
// records are compared key by key (a list of them by its first element).
void collect_alike(const Json& a, const Json& b, const std::string& pointer, std::vector<std::string>& alike) {
    // Equal values end the descent, so a nested record that is the same throughout is reported
    // once, by its own pointer and not by each of its keys.
    if (a == b) {
        alike.push_back(pointer);
    } else if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : a.items()) {
            // Indexing a const JSON object with a key it lacks is undefined, so contains has to
            // come first. A key found on one side only counts as different: the one claude account
            // name has no partner in the empty default map and isn't reported.
            if (b.contains(key)) collect_alike(value, b[key], pointer + "/" + key, alike);
        }
    } else if (a.is_array() && b.is_array() && !a.empty() && !b.empty() && a[0].is_object()) {
        // Pointers grow on the way down, so an unchanged time in the first device would show as
        // "/devices/0/last_used".
        collect_alike(a[0], b[0], pointer + "/0", alike);
    }
}

// The folder is declared first because the key file and the settings path are built from it. The
// two lie in separate subfolders, so a test that lists the settings folder doesn't meet the key.
class SettingsFile : public ::testing::Test {
protected:
    test::TempDir dir;
    platform::SecretProtector secrets{dir.path() / "local" / "secret.key"};
    std::filesystem::path settings_path = dir.path() / "app" / "settings.json";

    Result<Settings> parse(std::string_view text) { return parse_settings(text, secrets); }

    std::shared_ptr<AppState> make_state(Settings s, std::shared_ptr<RecordingEventSink> sink = nullptr) {
        // The state gets a protector of its own over the same key file. That shared key is what
        // lets the fixture's parse read the secrets a state has saved.
        return make_app_state(sink, settings_path, nullptr, std::move(s),
                              std::make_shared<platform::SecretProtector>(secrets.key_file()));
    }
};

TEST_F(SettingsFile, AnEmptyObjectGivesEveryDefault) {
    // Space around the object is allowed, while other text after it is refused in a test below.
    auto s = parse(" {} ");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(is_access_code(s->access_code)) << s->access_code;
    EXPECT_EQ(s->pc_id, machine_pc_id());
    EXPECT_EQ(s->pc_secret.size(), 32u);
    // Three values are made when the file lacks them, so they are copied from the parsed record.
    // Comparing whole records then checks every other field against its default, including fields
    // added later.
    Settings want;  // the constant defaults
    want.access_code = s->access_code;
    want.pc_id = s->pc_id;
    want.pc_secret = s->pc_secret;
    EXPECT_EQ(*s, want);
    EXPECT_EQ(want.port, 8787);
    EXPECT_EQ(want.ollama_url, "http://localhost:11434");
    EXPECT_EQ(want.claude_click_from_bottom, 110);
    EXPECT_TRUE(want.use_openai && want.use_ollama && want.use_chatgpt && want.use_bridge &&
                want.use_claude_desktop && want.keep_text_copies);
    EXPECT_FALSE(want.keep_running || want.require_2fa);

    // The access code and the PC's secret are new on each call. The PC id comes out the same both
    // times, so a PC that loses its settings file keeps its id.
    auto d1 = default_settings(), d2 = default_settings();
    EXPECT_NE(d1.access_code, d2.access_code);
    EXPECT_NE(d1.pc_secret, d2.pc_secret);
    EXPECT_EQ(d1.pc_id, d2.pc_id);
}

TEST_F(SettingsFile, OnlyThePortGiven) {
    auto s = parse(R"({"port": 9000})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, 9000);
    EXPECT_TRUE(s->use_openai);
    EXPECT_FALSE(s->chatgpt);
}

TEST_F(SettingsFile, ReadsThatFailTheWholeFile) {
    // A single bad value refuses the whole file; nothing falls back to a default field by field.
    // The cases cover ranges (one past each end of a 32-bit and one past a 64-bit integer), whole
    // numbers written as 8787.0 or 8.787e3, null where only chatgpt may have it, repeated keys in
    // the record, its tokens and its devices, missing members of nested records, and a byte order
    // mark, a trailing comma or text around the object.
    const char* cases[] = {
        R"({"port": 70000})",
        R"({"port": -1})",
        R"({"port": "8787"})",
        R"({"port": 8787.0})",
        R"({"port": 8.787e3})",
        R"({"use_openai": null})",
        R"({"openai_key": null})",
        R"({"disabled": null})",
        R"({"disabled": ["a", 1]})",
        R"({"claude_account_names": {"a": 1}})",
        R"({"claude_account_names": []})",
        R"({"claude_click_from_bottom": 2147483648})",
        R"({"claude_click_from_bottom": -2147483649})",
        R"({"port": 1, "port": 1})",
        "\xEF\xBB\xBF{}",
        R"({} x)",
        R"({"port": 1,})",
        R"([])",
        R"(null)",
        R"({"chatgpt": {"access": "a", "refresh": "r", "id_token": "i", "account_id": "x"}})",
        R"({"chatgpt": {"access": "a", "refresh": "r", "id_token": "i", "account_id": "x", "expires_at": 1.5}})",
        R"({"chatgpt": {"access": "a", "access": "a", "refresh": "r", "id_token": "i", "account_id": "x", "expires_at": 1}})",
        R"({"chatgpt": "signed-in"})",
        R"({"devices": [{"id": "a", "name": "n", "token_hash": "h", "added": 1}]})",
        R"({"devices": [{"id": "a", "id": "a", "name": "n", "token_hash": "h", "added": 1, "last_used": 1}]})",
        R"({"devices": [{"id": "a", "name": "n", "token_hash": "h", "added": 1, "last_used": 9223372036854775808}]})",
        R"({"devices": {}})",
        R"({"devices": [{"id": "a", "name": "n", "token_hash": "h", "added": 1, "last_used": 1, "device": 7}]})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST_F(SettingsFile, ReadsThatSucceed) {
    // The lenient side of the reader: an unknown key is skipped whatever it holds, even repeated
    // keys inside it, and null for chatgpt means no tokens. In the map of account names a repeated
    // key is allowed and the last value wins, since these keys are data and not field names.
    auto s = parse(R"({
        "from_a_later_version": {"x": 1, "x": [1, 2]},
        "chatgpt": null,
        "claude_account_names": {"id1": "old", "id1": "new"},
        "claude_click_from_bottom": -5,
        "Port": "not ours: keys are compared exactly",
        "devices": [{"id": "a", "name": "n", "token_hash": "h", "added": -9223372036854775808,
                     "last_used": 2, "extra": true}]
    })");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->chatgpt);
    EXPECT_EQ(s->claude_account_names, (std::map<std::string, std::string>{{"id1", "new"}}));
    EXPECT_EQ(s->claude_click_from_bottom, -5);
    EXPECT_EQ(s->port, 8787);
    ASSERT_EQ(s->devices.size(), 1u);
    // A token saved before tokens knew their device belongs to none yet.
    EXPECT_EQ(s->devices[0], (Device{"a", "n", "h", INT64_MIN, 2, ""}));
}

TEST_F(SettingsFile, WrittenBytesMatchTheGolden) {
    // Masking has to come before the comparison, because the same record gives different protected
    // bytes on each save.
    auto text = settings_file_text(full_record(), secrets);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(mask_protected(*text), golden("settings_full.json"));
}

TEST_F(SettingsFile, SecretsAreWrittenProtectedAndReadBack) {
    Settings s = full_record();
    s.openai_key = "sk-openai";
    s.account_token = "acct-token";
    auto text = settings_file_text(s, secrets);
    ASSERT_TRUE(text) << text.error();
    // Looks for each secret in the raw text as a whole, so it would also catch one that leaked
    // into another field. The list includes the three tokens nested inside chatgpt.
    for (const char* plain : {"orvel-aaaa-bbbb-cccc", "sk-openai", "s3cr3t-pc", "acct-token", "JBFHX9CSUMMI2IFV",
                              "acc-token", "ref-token", "id-token"}) {
        EXPECT_EQ(text->find(plain), std::string::npos) << plain;
    }
    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
}

TEST_F(SettingsFile, EveryFieldSurvivesARoundTrip) {
    const Settings changed = every_field_changed();
    auto text = settings_file_text(changed, secrets);
    ASSERT_TRUE(text) << text.error();

    // The record really leaves every field it writes at a value other than the
    // default; nested records are held against default ones.
    Settings defaults;
    // Without these two lines the default record would have no tokens and no device to hold
    // against the changed ones, and a nested field left at its default would go unnoticed.
    defaults.chatgpt = Tokens{};
    defaults.devices = {Device{}};
    auto default_text = settings_file_text(defaults, secrets);
    ASSERT_TRUE(default_text) << default_text.error();
    std::vector<std::string> alike;
    collect_alike(Json::parse(*text), Json::parse(*default_text), "", alike);
    EXPECT_TRUE(alike.empty()) << "left at the default: " << ::testing::PrintToString(alike);

    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, changed);
}

TEST_F(SettingsFile, PlainSecretsAreReadAndProtectedAtTheNextSave) {
    // These values lack the "prot1:" mark that protected ones carry, so they are taken as they
    // stand. The first save by a state then replaces them in the file.
    auto s = parse(R"({"access_code": "orvel-plai-nnnn-code", "openai_key": "sk-plain",
                       "chatgpt": {"access": "a1", "refresh": "r1", "id_token": "i1",
                                   "account_id": "x", "expires_at": 5}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->access_code, "orvel-plai-nnnn-code");
    EXPECT_EQ(s->openai_key, "sk-plain");
    EXPECT_EQ(s->chatgpt->access, "a1");

    auto state = make_state(*s);
    EXPECT_TRUE(state->settings().save());
    std::string saved = *read_file(settings_path);
    EXPECT_EQ(saved.find("sk-plain"), std::string::npos);
    EXPECT_EQ(saved.find("orvel-plai-nnnn-code"), std::string::npos);
    // The parse above also made a PC secret the text didn't have. Comparing with that same record
    // shows the made value was saved and isn't made anew at the next read.
    EXPECT_EQ(*parse(saved), *s);
}

TEST_F(SettingsFile, SecretsOfAnotherUserReadAsEmpty) {
    // This protector has a key file of its own, so the fixture's key can't open what it wrote.
    // Such values become empty while the rest of the file, the plain PC id among it, is still
    // used.
    platform::SecretProtector other(dir.path() / "other.key");
    auto text = settings_file_text(full_record(), other);
    auto s = parse(*text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->access_code, "");
    EXPECT_EQ(s->totp_secret, "");
    EXPECT_EQ(s->chatgpt->access, "");
    EXPECT_EQ(s->pc_id, "abcd2345");
}

TEST_F(SettingsFile, LoadingAMissingFileGivesDefaultsQuietly) {
    // No file is the normal first start, so no problem is reported, unlike for a file that is
    // there but can't be read. Loading also writes nothing: the settings folder still doesn't
    // exist afterwards.
    auto loaded = load_settings(settings_path, secrets);
    EXPECT_FALSE(loaded.problem);
    EXPECT_TRUE(is_access_code(loaded.settings.access_code));
    EXPECT_FALSE(std::filesystem::exists(settings_path.parent_path()));
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAside) {
    // Only the comma before the closing brace is wrong. The port still comes out as 8787 and not
    // 9000, so nothing is salvaged from the part before the error.
    const std::string broken = R"({"require_2fa": true, "port": 9000,})";
    ASSERT_TRUE(platform::write_file_atomic(settings_path, broken));
    auto loaded = load_settings(settings_path, secrets);
    EXPECT_EQ(loaded.settings.port, 8787);
    ASSERT_TRUE(loaded.problem);

    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(settings_path.parent_path())) {
        kept.push_back(entry.path());
    }
    // Exactly one entry means the file was renamed and not copied: settings.json itself is gone,
    // and the next save can write a new one without touching the old text.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(settings\.json\.unreadable-\d{13})")))
        << kept[0];
    EXPECT_EQ(*read_file(kept[0]), broken);
    EXPECT_EQ(*loaded.problem, "settings.json couldn't be read; started with defaults and kept the old file as " +
                                   kept[0].string());

    // Once a good file stands in its place, loading is quiet again; the copy kept beside it has no
    // effect.
    auto good = settings_file_text(full_record(), secrets);
    ASSERT_TRUE(platform::write_file_atomic(settings_path, *good));
    auto reloaded = load_settings(settings_path, secrets);
    EXPECT_FALSE(reloaded.problem);
    EXPECT_EQ(reloaded.settings, full_record());
}

TEST_F(SettingsFile, SavingWritesAPrivateFileAndRemembersTheClaudeAccount) {
    Settings s = full_record();
    s.claude_account = "acct-42";
    auto state = make_state(s);
    EXPECT_TRUE(state->settings().save());
    // The word struct is needed because stat also names the function called on the next line.
    struct stat st {};
    ASSERT_EQ(::stat(settings_path.c_str(), &st), 0);
    // The mask keeps only the permission bits: read and write for the owner, nothing for group and
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The saved account is tracked apart from the record in memory, and it follows once a save has
    // succeeded.
    EXPECT_EQ(state->settings().saved_claude_account(), "acct-42");
    EXPECT_EQ(*parse(*read_file(settings_path)), s);
}

TEST_F(SettingsFile, AFailedSaveLogsOneErrorAndChangesNothing) {
    // A plain file takes the name of the settings folder, so that folder can't be made. This fails
    // for every user, root included, which taking away write permission wouldn't.
    ASSERT_TRUE(platform::write_file_atomic(dir.path() / "blocker", "a file where a folder should be"));
    auto sink = std::make_shared<RecordingEventSink>();
    auto state = make_app_state(sink, dir.path() / "blocker" / "settings.json", nullptr, full_record(),
                                std::make_shared<platform::SecretProtector>(secrets.key_file()));
    EXPECT_FALSE(state->settings().save());
    auto log = state->log().entries();
    // One failed save gives one log line, with the system's reason in it, and the record in memory
    // stays as it was.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, "err");
    EXPECT_TRUE(log[0].text.starts_with("Couldn't save the settings: ")) << log[0].text;
    EXPECT_NE(log[0].text.find("Not a directory"), std::string::npos) << log[0].text;
    EXPECT_EQ(state->settings().snapshot(), full_record());
}

TEST_F(SettingsFile, ConcurrentChangesLeaveTheNewestWholeRecord) {
    auto sink = std::make_shared<RecordingEventSink>();
    auto state = make_state(full_record(), sink);
    constexpr int threads = 8, rounds = 60;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest,
        // captured by reference, outlives them since all are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Each change appends to known, so an update lost between threads would leave
                // fewer than 480 entries. The email shows only whose change came last.
                EXPECT_TRUE(state->settings().change([&](Settings& s) {
                    s.known.push_back(std::to_string(t) + ":" + std::to_string(i));
                    s.email = std::to_string(t);
                }));
            }
        });
    }
    for (auto& w : workers) w.join();
    auto saved = parse(*read_file(settings_path));
    ASSERT_TRUE(saved) << saved.error();
    // The file has to match memory after the last change. If the saves could finish in another
    // order than the changes, an older record would end up on disk.
    EXPECT_EQ(*saved, state->settings().snapshot());
    EXPECT_EQ(saved->known.size(), std::size_t{threads * rounds});
    // A temporary file left behind would mean that a save stopped before its rename or that two of
    // them crossed.
    EXPECT_FALSE(std::filesystem::exists(settings_path.string() + ".tmp"));
    int changed_events = 0;
    for (const auto& [event, payload] : sink->events()) changed_events += event == "state-changed";
    EXPECT_EQ(changed_events, threads * rounds);
}

// A change committed on a disk that takes no more is neither in force nor
// told to the window; one that is saved is both, and a commit among plain
// changes loses none of them.
TEST_F(SettingsFile, ACommittedChangeIsInForceOnlyOnceSaved) {
    auto sink = std::make_shared<RecordingEventSink>();
    auto state = make_state(full_record(), sink);
    // Gives the failed commit an earlier file to leave untouched. The later count of zero events
    // also shows that save alone doesn't tell the window.
    ASSERT_TRUE(state->settings().save());
    const std::string before = read_file(settings_path).value_or("");
    auto add_phone = [](Settings& s) { s.devices.push_back(Device{"p9", "Ninth", "hash", 1, 2}); };
    {
        // The limit lasts only for this block, so it is lifted before the same change is committed
        // again and has to succeed.
        test::FileSizeLimit full(16);
        auto committed = state->settings().commit(add_phone);
        ASSERT_FALSE(committed);
    }
    EXPECT_EQ(state->settings().snapshot(), full_record());
    EXPECT_EQ(read_file(settings_path).value_or(""), before);
    auto changed_events = [&] {
        int count = 0;
        for (const auto& [event, payload] : sink->events()) count += event == "state-changed";
        return count;
    };
    EXPECT_EQ(changed_events(), 0);

    ASSERT_TRUE(state->settings().commit(add_phone));
    Settings expected = full_record();
    add_phone(expected);
    EXPECT_EQ(state->settings().snapshot(), expected);
    EXPECT_EQ(*parse(*read_file(settings_path)), expected);
    EXPECT_EQ(changed_events(), 1);

    constexpr int rounds = 40;
    std::thread committer([&] {
        // ASSERT_TRUE returns from the enclosing function on failure, which works here because the
        // thread's lambda returns nothing; it ends this thread's loop and not the test.
        for (int i = 0; i < rounds; ++i) ASSERT_TRUE(state->settings().commit([i](Settings& s) {
            s.known.push_back("commit:" + std::to_string(i));
        }));
    });
    for (int i = 0; i < rounds; ++i)
        EXPECT_TRUE(state->settings().change([i](Settings& s) { s.known.push_back("change:" + std::to_string(i)); }));
    committer.join();
    auto saved = parse(*read_file(settings_path));
    ASSERT_TRUE(saved) << saved.error();
    // Both loops append 40 entries, so 80 have to be added to what the record began with. One
    // fewer would mean that a commit wrote back a copy taken before a plain change.
    EXPECT_EQ(saved->known.size(), full_record().known.size() + 2 * rounds);
    EXPECT_EQ(*saved, state->settings().snapshot());
}

// A pipe, an endless device, a folder or a giant file as settings.json: the
// start goes on with the defaults at once, the thing kept aside.
TEST_F(SettingsFile, WhatIsNoSettingsFileIsKeptAsideWithoutWaiting) {
    // Loading doesn't create the settings folder, so the test has to make it before it can put
    // anything inside.
    std::filesystem::create_directories(settings_path.parent_path());
    for (test::Damage damage : {test::Damage::pipe, test::Damage::endless, test::Damage::folder, test::Damage::giant}) {
        SCOPED_TRACE(test::damage_name(damage));
        for (const auto& entry : std::filesystem::directory_iterator(settings_path.parent_path()))
            std::filesystem::remove_all(entry.path());
        test::damage_file(settings_path, damage, "", "");
        // The load runs under a time limit, and an empty result means it was still waiting.
        // Opening a pipe that has no writer, or reading a device without end, would otherwise hang
        // the test.
        auto loaded = test::within_seconds([&] { return load_settings(settings_path, secrets); }, settings_path);
        ASSERT_TRUE(loaded) << "the start waited";
        EXPECT_EQ(loaded->settings.port, 8787);
        ASSERT_TRUE(loaded->problem);
        EXPECT_TRUE(loaded->problem->starts_with("settings.json couldn't be read; started with defaults and kept")) << *loaded->problem;
        // symlink_status looks at the name itself and doesn't follow a link, so a link left in
        // place would be noticed even if its target were gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(settings_path)));
    }
}

}  // namespace
}  // namespace orvel
