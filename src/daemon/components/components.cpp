/*
 * Builds the map from component name to factory that the daemon starts with. Most names map to a
 * concrete component class built from the manager alone. Two map to placeholder components that
 * carry only a name and a dependency list. Building the map also registers the `dht_has_contacts`
 * condition that commands can require, at most once per process.
 */
#include "daemon/components/components.h"

#include <mutex>

#include "daemon/components/file_manager_component.h"
#include "daemon/components/node_components.h"
#include "daemon/components/seam_components.h"
#include "daemon/components/upnp_component.h"
#include "daemon/components/wallet_components.h"
#include "dht/node.h"

namespace vorn::daemon {

namespace {

// Turns a component class whose constructor takes only the manager into a factory; each call of
// the factory builds a new instance.
template <class C>
ComponentFactory make() {
  return [](ComponentManager& manager) -> std::unique_ptr<Component> { return std::make_unique<C>(manager); };
}

// Registered under its name, dependencies and stage; provides nothing until its subsystem arrives.
ComponentFactory placeholder(std::string name, std::vector<std::string> depends_on) {
  // The name and dependency list are captured by value, so the factory stays usable after this
  // function returns and can be called more than once.
  return [name = std::move(name), depends_on = std::move(depends_on)](ComponentManager& manager)
             -> std::unique_ptr<Component> {
    return std::make_unique<PlaceholderComponent>(name, depends_on, manager);
  };
}

void register_conditions() {
  static std::once_flag once;
  // `call_once` keeps repeated calls of `default_components` from registering the condition twice.
  std::call_once(once, [] {
    ComponentManager::register_condition(
        {"dht_has_contacts", "dht", "your node is not connected to the dht", [](Component& component) {
           // The test gives false, not an error, when the component is of another class, has no
           // node yet, or its routing table holds no peers.
           auto* dht = dynamic_cast<DHTComponent*>(&component);
           return dht && dht->node() && !dht->node()->protocol().routing_table().get_peers().empty();
         }});
  });
}

}  // namespace

std::map<std::string, ComponentFactory> default_components() {
  // Conditions are registered here, so any caller that takes the defaults also gets them.
  register_conditions();
  return {
      {"database", make<DatabaseComponent>()},
      {"wallet", make<WalletComponent>()},
      {"wallet_server_payments", make<WalletServerPaymentsComponent>()},
      {"blob_manager", make<BlobComponent>()},
      {"dht", make<DHTComponent>()},
      {"hash_announcer", make<HashAnnouncerComponent>()},
      {"file_manager", make<FileManagerComponent>()},
      {"background_downloader", make<BackgroundDownloaderComponent>()},
      {"disk_space", make<DiskSpaceComponent>()},
      {"libtorrent_component", placeholder("libtorrent_component", {})},
      {"peer_protocol_server", make<PeerProtocolServerComponent>()},
      {"upnp", make<UPnPComponent>()},
      {"exchange_rate_manager", make<ExchangeRatePlaceholder>()},
      {"tracker_announcer_component", placeholder("tracker_announcer_component", {"file_manager"})},
  };
}

}  // namespace vorn::daemon
