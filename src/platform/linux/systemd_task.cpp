#include "platform/linux/systemd_task.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/atomic_file.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace orvel::platform {
namespace {

constexpr std::chrono::seconds k_systemctl_limit{60};

class SystemdTask : public ScheduledTask {
public:
    SystemdTask(std::string name, std::filesystem::path dir) : m_name(std::move(name)), m_dir(std::move(dir)) {}

    Result<void> register_task(const std::string& executable) override {
        auto registered = write_and_enable(executable);
        if (!registered) {
            // A registration that failed half-way leaves nothing behind.
            (void)systemctl({"disable", "--now", timer()});
            (void)systemctl({"disable", service()});
            delete_units();
            (void)systemctl({"daemon-reload"});
        }
        return registered;
    }

    Result<void> remove() override {
        // Nothing of ours is there: nothing to do.
        if (!units_present()) return {};
        return take_away();
    }

    bool exists() override {
        auto run = run_systemctl({"is-enabled", timer()});
        if (run && run->exit_code == 0) return trim(run->out) == "enabled";
        // The manager answered with another state ("disabled", "not-found"…).
        if (run && !run->timed_out && !trim(run->out).empty()) return false;
        // It couldn't be asked: the units in their folder are the registration.
        return units_present();
    }

private:
    std::string timer() const { return m_name + ".timer"; }
    std::string service() const { return m_name + ".service"; }

    Result<void> write_and_enable(const std::string& executable) {
        if (auto r = write_file_atomic(m_dir / (m_name + ".service"), systemd_service_unit(executable)); !r)
            return fail(r.error());
        if (auto r = write_file_atomic(m_dir / (m_name + ".timer"), systemd_timer_unit(m_name)); !r)
            return fail(r.error());
        if (auto r = systemctl({"daemon-reload"}); !r) return fail(r.error());
        // Restarting the timer counts its first run from now, as a new
        // registration should.
        if (auto r = systemctl({"enable", timer(), service()}); !r) return fail(r.error());
        if (auto r = systemctl({"restart", timer()}); !r) return fail(r.error());
        return {};
    }

    // Disables the units and deletes them. While the timer can't be
    // disabled its units stay, so that the task still shows as there.
    Result<void> take_away() {
        auto disabled = systemctl({"disable", "--now", timer()});
        if (!disabled) return fail(disabled.error());
        // The copy that runs now keeps running; only later starts stop.
        disabled = systemctl({"disable", service()});
        delete_units();
        auto reloaded = systemctl({"daemon-reload"});
        if (!disabled) return fail(disabled.error());
        if (!reloaded) return fail(reloaded.error());
        return {};
    }

    void delete_units() {
        std::error_code ec;
        std::filesystem::remove(m_dir / (m_name + ".timer"), ec);
        std::filesystem::remove(m_dir / (m_name + ".service"), ec);
    }

    bool units_present() const {
        std::error_code ec;
        return std::filesystem::exists(m_dir / (m_name + ".timer"), ec) ||
               std::filesystem::exists(m_dir / (m_name + ".service"), ec);
    }

    Result<ProcessOutput> run_systemctl(std::vector<std::string> args) {
        ProcessRequest req;
        req.argv = {"systemctl", "--user"};
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        req.time_limit = k_systemctl_limit;
        auto run = run_process(req);
        if (!run) return fail(fmt::format("couldn't run systemctl: {}", run.error()));
        return run;
    }

    Result<std::string> systemctl(std::vector<std::string> args) {
        auto run = run_systemctl(args);
        if (run && run->timed_out)
            return fail(fmt::format("systemctl didn't answer in time ({} s)", k_systemctl_limit.count()));
        if (run && run->exit_code != 0 && trim(decode_lossy(run->err)).empty())
            return fail(fmt::format("systemctl {} ended with status {}", fmt::join(args, " "), run->exit_code));
        return answer_of(run);
    }

    std::string m_name;
    std::filesystem::path m_dir;
};

// systemd reads ExecStart words C-style inside double quotes, and expands
// "%" specifiers and "$" variables, so each needs escaping.
std::string systemd_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string systemd_service_unit(std::string_view executable) {
    // Type=exec keeps the unit active while the program runs, so the timer
    // starts no second copy meanwhile; no time limit for a run. The program
    // belongs to the desktop session: it starts with it (by then the session
    // has handed the user's manager its display variables), a start before
    // it exists is refused rather than run without window or tray, and it
    // ends with the session. No Restart=: a Quit from the tray stands until
    // the timer's next round.
    return fmt::format(
        "[Unit]\n"
        "Description=Keeps Orvel Desktop running\n"
        "After=graphical-session.target\n"
        "PartOf=graphical-session.target\n"
        "Requisite=graphical-session.target\n"
        "\n"
        "[Service]\n"
        "Type=exec\n"
        "ExecStart={} --minimized\n"
        "TimeoutStartSec=infinity\n"
        "\n"
        "[Install]\n"
        "WantedBy=graphical-session.target\n",
        systemd_quoted(executable));
}

std::string systemd_timer_unit(std::string_view task_name) {
    // The log-on start belongs to the service (with the desktop session);
    // the timer only puts the program back: one minute after registering,
    // then every five minutes.
    return fmt::format(
        "[Unit]\n"
        "Description=Starts Orvel Desktop at log-on and puts it back if it stops\n"
        "\n"
        "[Timer]\n"
        "OnActiveSec=1min\n"
        "OnUnitActiveSec=5min\n"
        "Unit={}.service\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n",
        task_name);
}

std::unique_ptr<ScheduledTask> systemd_scheduled_task(std::string name, std::filesystem::path unit_dir) {
    return std::make_unique<SystemdTask>(std::move(name), std::move(unit_dir));
}

}  // namespace orvel::platform
