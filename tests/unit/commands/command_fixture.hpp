#pragma once
// A dispatcher on a fresh state: calls commands as the window does and
// collects their answers; services that reach the system are stand-ins.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "shell/app_config.hpp"
#include "shell/headless/headless_shell.hpp"
#include "commands/dispatcher.hpp"
#include "support/link_stores.hpp"
#include "support/program_commands.hpp"
#include "support/test_state.hpp"

namespace orvel::test {

// Every answer a call got, in order (there must be exactly one).
struct Answers {
    std::mutex lock;
    std::vector<Result<nlohmann::ordered_json>> got;

    CommandReply reply() {
        return [this](Result<nlohmann::ordered_json> r) {
            std::lock_guard guard(lock);
            got.push_back(std::move(r));
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
    // Waits (at most 10 s) until `n` answers came.
    bool wait_for(std::size_t n) {
        for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count() >= n;
    }
};

// The settings of a PC with its id and access code.
inline Settings a_pc() {
    Settings s;
    s.pc_id = "k3x9m2q7";
    s.access_code = "orvel-aaaa-bbbb-cccc";
    return s;
}

struct CommandFixture : ::testing::Test {
    explicit CommandFixture(Settings settings = Settings{}, std::shared_ptr<Clock> clock = nullptr)
        : t(std::move(settings), std::move(clock)) {
        t.state->client = http::build_http_client();
        context.services.restart_server = [this] { ++server_restarts; };
        context.services.restart_bridge = [this] { ++bridge_restarts; };
        context.services.refresh_models = [this](BackendDeps) -> Task<void> {
            ++model_refreshes;
            co_return;
        };
        context.services.links = std::make_shared<LinkState>();
        context.services.approvals = std::make_shared<ApprovalList>();
        context.services.downloads = std::make_shared<DownloadedUpdates>();
        context.services.machines = machines_store(*t.state);
        context.services.drive = drive_store(*t.state);
        context.services.phone_chats = std::make_shared<PhoneChatsStore>(t.state->settings_path);
        context.services.task_exists = [this] {
            ++task_queries;
            return task_exists;
        };
        context.services.adapters = [] { return Result<std::vector<platform::AdapterAddress>>(); };
        context.services.open = [this](const std::filesystem::path& p) -> Result<void> {
            opened.push_back(p);
            return {};
        };
        context.services.keep_running = [this](SettingsStore&, ActivityLog&, bool on) -> Result<void> {
            keep_running_asks.push_back(on);
            return {};
        };
        context.services.program_search_path = [] { return std::string(); };
        // Made last: it holds the state's client and the stores above.
        context.deps = command_deps(t.state, context.services);
    }

    // Calls `name` in place and gives its one answer (the call must be in place).
    Result<nlohmann::ordered_json> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Answers answers;
        invoke_handler(commands, context, name, args, answers.reply());
        EXPECT_EQ(answers.count(), 1u) << name << " must answer before it returns, once";
        if (answers.got.empty()) return fail("no answer");
        return answers.got.front();
    }

    // Calls a task command and waits for its one answer.
    Result<nlohmann::ordered_json> call_task(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        Answers answers;
        invoke_handler(commands, context, name, args, answers.reply());
        EXPECT_TRUE(answers.wait_for(1)) << name;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(answers.count(), 1u) << name;
        if (answers.got.empty()) return fail("no answer");
        return answers.got.front();
    }

    // The "state-changed" events sent so far.
    int state_changes() {
        int n = 0;
        for (const auto& e : t.sink->events()) n += e.first == "state-changed";
        return n;
    }

    TestState t;
    Runtime runtime{1};
    HeadlessShell shell{ShellParts{app_context()}};
    CommandContext context{{}, runtime, shell};
    // The window's commands, as the program puts them together.
    const CommandTable commands = testing::program_commands();
    std::atomic<int> server_restarts{0};
    std::atomic<int> bridge_restarts{0};
    std::atomic<int> model_refreshes{0};
    std::atomic<int> task_queries{0};
    bool task_exists = false;
    std::vector<std::filesystem::path> opened;
    std::vector<bool> keep_running_asks;
};

}  // namespace orvel::test
