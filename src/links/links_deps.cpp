#include "links/deps.hpp"

#include "app/state.hpp"
#include "links/bridge.hpp"
#include "links/drive_sign_in.hpp"
#include "links/drive_token.hpp"
#include "links/email.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "links/peers_scan.hpp"
#include "links/send.hpp"

namespace orvel {

LinksDeps links_deps(const std::shared_ptr<AppState>& state, LinkStores stores) {
    return {hold(state, state->log()),
            hold(state, state->settings()),
            state->clock,
            state->client,
            std::shared_ptr<const Endpoints>(state, &state->endpoints),
            hold(state, state->link_codes()),
            hold(state, state->events()),
            hold(state, state->settings_path),
            state->secrets,
            std::move(stores.links),
            std::move(stores.machines),
            std::move(stores.media_apps),
            std::move(stores.media_hello)};
}

BridgeDeps bridge_deps(const std::shared_ptr<AppState>& state) {
    return {hold(state, state->log()), hold(state, state->settings()), state->clock, hold(state, state->bridge()),
            state->own_connections};
}

DriveDeps drive_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<DriveStore> drive) {
    return {hold(state, state->log()), state->clock, state->client,
            std::shared_ptr<const Endpoints>(state, &state->endpoints), std::move(drive)};
}


// Today's forms for callers that hold the state: each builds the links' parts
// from it and calls the form above.

MachineResult<void> MachinesStore::add(AppState& state, std::string_view name, std::string_view reach,
                                       std::string_view code) {
    return add(*state.clock, state.log(), name, reach, code);
}

MachineResult<bool> MachinesStore::forget(AppState& state, std::string_view name) {
    return forget(*state.clock, state.log(), state.link_codes(), name);
}

Task<Result<void>> peer_link(std::shared_ptr<AppState> state, std::shared_ptr<LinkState> links, std::string reach,
                             std::string pc) {
    return peer_link(links_deps(state, {std::move(links)}), std::move(reach), std::move(pc));
}

Task<Result<void>> peer_answer(std::shared_ptr<AppState> state, std::shared_ptr<LinkState> links,
                               std::shared_ptr<MachinesStore> machines, std::string pc, bool allow) {
    return peer_answer(links_deps(state, {std::move(links), std::move(machines)}), std::move(pc), allow);
}

Task<std::vector<LinkedPc>> linked_pcs(std::shared_ptr<AppState> state, std::shared_ptr<MachinesStore> machines) {
    return linked_pcs(links_deps(state, {.machines = std::move(machines)}));
}

Task<Result<std::string>> send_file_to_machine(std::shared_ptr<AppState> state, std::shared_ptr<MachinesStore> machines,
                                               std::string name, std::string path, bool print) {
    return send_file_to_machine(links_deps(state, {.machines = std::move(machines)}), std::move(name), std::move(path),
                                print);
}

Task<std::vector<std::string>> send_files(std::shared_ptr<AppState> state, std::shared_ptr<MachinesStore> machines,
                                          std::string name, std::vector<std::string> paths) {
    return send_files(links_deps(state, {.machines = std::move(machines)}), std::move(name), std::move(paths));
}

Task<std::vector<ScanResult>> peers_scan(std::shared_ptr<AppState> state, std::shared_ptr<LinkState> links,
                                         std::shared_ptr<MachinesStore> machines, std::shared_ptr<ScanProber> prober) {
    return peers_scan(links_deps(state, {std::move(links), std::move(machines)}), std::move(prober));
}

Task<Result<void>> email_setup(std::shared_ptr<AppState> state, std::string to) {
    return email_setup(links_deps(state), std::move(to));
}

Task<Result<std::string>> gdrive::drive_access_token(std::shared_ptr<AppState> state, std::shared_ptr<DriveStore> drive) {
    return drive_access_token(drive_deps(state, std::move(drive)));
}

Task<Result<std::string>> gdrive::gdrive_sign_in(std::shared_ptr<AppState> state, std::shared_ptr<DriveStore> drive) {
    return gdrive_sign_in(drive_deps(state, std::move(drive)));
}

void restart_bridge(std::shared_ptr<AppState> state, asio::any_io_executor ex) {
    restart_bridge(bridge_deps(state), std::move(ex));
}

}  // namespace orvel
