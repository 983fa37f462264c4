#pragma once

// "packages/RELEASES" under the install root, which lists package files one
// a line; garbage collection keeps the newest listed host version that is on
// disk. Read on platform win only, never written.

#include <optional>
#include <string_view>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/settings.hpp"

#include "fs_utils/src/root_dir.hpp"

namespace updater_client {

// The host version named by the second white-space-separated field of one
// line, a full package such as App-1.2.3-full.nupkg; none for a delta
// package or any other text.
std::optional<HostVersionTriple> parse_releases_line(std::string_view line);

// The newest listed version whose host directory is a directory. None off
// platform win (the disk is not touched) and on any failure to read the file.
// The file and the directories are reached below `root` without following a
// link.
asio::awaitable<std::optional<HostVersionTriple>> read_releases(support::BlockingPool& pool,
                                                                BootstrapSettings settings,
                                                                fs_utils::RootDir root);

}  // namespace updater_client
