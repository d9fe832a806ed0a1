// The desktop facilities on Linux. The programs they drive (Windows apps with
// an accessibility tree of their own) don't run here, so this back end says
// so plainly: it lists no window, finds no app package, and the facilities
// that would act on such a window answer with a clear error.

#include "platform/desktop.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace orvel::platform {
namespace {

// The one error text shared by the window and session classes, whichever call fails.
constexpr const char* k_no_window = "there is no such window on this system";

// Calls with a plain return type answer with an empty value (no windows, false, 0, nullopt), while
// those returning a Result fail with k_no_window. A search that begins with top_level_windows()
// therefore ends as "nothing found" rather than as an error.
class LinuxWindows final : public DesktopWindows {
public:
    std::vector<WindowHandle> top_level_windows() override { return {}; }
    bool is_visible(WindowHandle) override { return false; }
    int title_length(WindowHandle) override { return 0; }
    Result<std::uint32_t> process_id(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
    Result<std::string> process_image_path(std::uint32_t) override {
        return tl::unexpected(std::string(k_no_window));
    }
    Result<ScreenRect> window_rect(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
    bool is_minimised(WindowHandle) override { return false; }
    Result<void> restore(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
    Result<void> bring_to_front(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
    std::optional<WindowHandle> foreground() override { return std::nullopt; }
    std::vector<ChildWindow> child_windows(WindowHandle) override { return {}; }
    Result<void> wake_accessibility(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
};

// No window of this system is ever found, so a session opens but holds no
// element: callers then say the app isn't open, as they would anywhere else.
class LinuxSession final : public AutomationSession {
public:
    Result<ElementRef> element_from_window(WindowHandle) override { return tl::unexpected(std::string(k_no_window)); }
    // The outer Result stands for the walk as a whole and the inner ones for single elements; here
    // the walk itself fails, so no list comes back.
    Result<std::vector<Result<ElementRef>>> descendants(const ElementRef&) override {
        return tl::unexpected(std::string(k_no_window));
    }
    Result<ElementRef> focused_element() override { return tl::unexpected(std::string(k_no_window)); }
    // The one session call that succeeds: it compares the two references directly and needs no
    // window for it.
    Result<bool> same_element(const ElementRef& a, const ElementRef& b) override { return a == b; }
};

class LinuxAutomation final : public UiAutomation {
public:
    Result<std::unique_ptr<AutomationSession>> open_session() override { return std::make_unique<LinuxSession>(); }
};

// Each action fails through none() before anything happens, so a failed key_down() leaves no key
// held that would need a key_up().
class LinuxInput final : public SyntheticInput {
public:
    Result<void> move_cursor(std::int32_t, std::int32_t) override { return none(); }
    Result<void> left_click() override { return none(); }
    Result<void> wheel(std::int32_t) override { return none(); }
    Result<void> key_down(Key) override { return none(); }
    Result<void> key_up(Key) override { return none(); }

private:
    static Result<void> none() {
        return tl::unexpected(std::string("synthetic input isn't available on this system"));
    }
};

// Writing fails with a reason, but read_text() can only say that there is no text, since its
// return type has no room for an error.
class LinuxClipboard final : public Clipboard {
public:
    Result<void> set_text_unmonitored(std::string_view) override { return none(); }
    std::optional<std::string> read_text() override { return std::nullopt; }
    Result<void> set_files(const std::vector<std::filesystem::path>&) override { return none(); }

private:
    static Result<void> none() {
        return tl::unexpected(std::string("the clipboard can't be used without a desktop session"));
    }
};

// The one facility here that partly works: environment(), exists() and start_program() act on the
// real system, while packages and start scripts are refused.
class LinuxLauncher final : public AppLauncher {
public:
    // An empty name inside a successful Result means that no package was found, which a caller can
    // tell apart from a failed lookup.
    Result<std::string> find_package_app(std::string_view) override { return std::string(); }
    Result<void> launch_app(std::string_view) override {
        return tl::unexpected(std::string("app packages aren't available on this system"));
    }
    std::optional<std::string> environment(std::string_view name) override {
        // getenv needs a zero-terminated name, which a string_view doesn't promise, hence the
        // copy. The value points into the environment and not into that copy, so it is still valid
        // on the next lines.
        const char* value = std::getenv(std::string(name).c_str());
        // A variable that is set but empty gives an empty string; only an unset one gives nullopt.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    bool exists(const std::string& path) override {
        // With an error code the check doesn't throw: a path that can't be examined counts as not
        // there.
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }
    Result<void> start_program(const std::string& path) override { return start_detached({path}); }
    Result<void> run_start_script(const std::string&) override {
        return tl::unexpected(std::string("PowerShell isn't available on this system"));
    }
};

}  // namespace

// The classes hold no data of their own, so separate calls give independent objects that behave
// alike. The order of the arguments must follow the members of Desktop.
Desktop system_desktop() {
    return Desktop{std::make_shared<LinuxWindows>(), std::make_shared<LinuxAutomation>(),
                   std::make_shared<LinuxInput>(), std::make_shared<LinuxClipboard>(),
                   std::make_shared<LinuxLauncher>()};
}

}  // namespace orvel::platform
