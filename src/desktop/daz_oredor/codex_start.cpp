// The script that starts the Codex app. It is an app package, which only the
// system's application activation can start with arguments; the argument
// switches its web renderer's accessibility tree on from the first frame.

#include "desktop/daz_oredor/screen.hpp"

namespace orvel::desktop {

std::string codex_start_script() {
    return R"ps($ErrorActionPreference = 'Stop'
Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;
[ComImport, Guid("2e941141-7f97-4756-ba1d-9decde894a3d"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
public interface IApplicationActivationManager {
    void ActivateApplication([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId,
        [MarshalAs(UnmanagedType.LPWStr)] string arguments, int options, out uint processId);
}
[ComImport, Guid("45BA127D-10A8-46EA-8AB7-56EA9078943C")]
public class ApplicationActivationManager {}
public static class OrvelAppActivation {
    public static uint Activate(string appUserModelId, string arguments) {
        var manager = (IApplicationActivationManager)new ApplicationActivationManager();
        uint processId;
        manager.ActivateApplication(appUserModelId, arguments, 0, out processId);
        return processId;
    }
}
"@
$package = Get-AppxPackage -Name OpenAI.Codex | Select-Object -First 1
if ($package) {
    [void][OrvelAppActivation]::Activate($package.PackageFamilyName + '!App', '--force-renderer-accessibility')
}
)ps";
}

}  // namespace orvel::desktop
