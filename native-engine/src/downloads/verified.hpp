// verified: files from the download host that are moved into place only when their SHA-256 digest
// matches the one their manifest lists. A download goes into a temporary file beside the
// destination ("x.onnx" is written as "x.part", a name without extension gets ".part"), streamed
// through the client's receive buffer, never held whole; the destination is only ever written by
// renaming a temporary file whose digest matched.
//
// Threads: any job thread; every call blocks on the network and the disk. Fetches of one
// destination are kept apart by a process-wide lock per destination, so a second fetch waits for
// the first and then finds the verified file; fetches of different destinations run side by side.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download_agent.hpp"

namespace native_engine::downloads {

// The downloaded fraction of the whole file, 0 to 1. Called on the fetching thread.
using Progress = std::function<void(float fraction)>;

// The file's digest as 64 lowercase hexadecimal digits, read in chunks of 64 KiB; the system's
// text when it cannot be read.
std::expected<std::string, std::string> sha256_of(const std::filesystem::path& path);

// Whether two digests are equal letter by letter without regard to ASCII case (and of one length).
bool digests_match(std::string_view a, std::string_view b) noexcept;

// Where a download to `destination` is written first: its extension replaced by "part".
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

// Makes `destination` hold the file whose digest is `sha256`: at once when it already does (no
// request, even with no URLs), else by downloading the URLs one after the other into one
// temporary file. Fails with "the {} has nothing to download", "{} could not be downloaded: {}",
// "the {} download broke off: {}", "the downloaded {} does not match its checksum" (the label
// in each) or the system's text. Progress is reported only for answers that announce their
// length. No retry.
std::expected<void, std::string> fetch_verified_parts(const std::vector<std::string>& urls, std::string_view sha256,
                                                      const std::filesystem::path& destination, std::string_view label,
                                                      const Progress& progress, const Trust& trust = {});

// `fetch_verified_parts` with one URL.
std::expected<void, std::string> fetch_verified(const std::string& url, std::string_view sha256,
                                                const std::filesystem::path& destination, std::string_view label,
                                                const Progress& progress, const Trust& trust = {});

}  // namespace native_engine::downloads
