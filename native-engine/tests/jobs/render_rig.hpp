// What the render, page-mix and page-stems tests share: the test site over HTTPS on localhost that
// serves the tests' own render page and takes the job's reports and uploads, Debian's chromium
// (through the tests' wrapper) and ffmpeg, tickets for the site, and looks at what a job left
// behind (processes of its folder, the folder itself) and at a video (ffprobe).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/paths.hpp"
#include "jobs/jobs.hpp"
#include "jobs/reporter.hpp"
#include "support/eventually.hpp"
#include "support/render_page.hpp"
#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace render_rig {

// As in the engine's programs: a write to an encoder that has gone fails instead of ending the
// test program.
inline const bool sigpipe_ignored = (native_engine::child_process::ignore_sigpipe(), true);

inline std::filesystem::path chrome_wrapper() {
  return std::filesystem::current_path() / "native-engine/tests/support/chrome-headless";
}

// The text before which every job folder of this process is named: "orvalune-{pid}-".
inline std::string own_prefix() { return "orvalune-" + std::to_string(::getpid()) + "-"; }

// Processes (not yet reaped or not) whose command line names a folder of this process's jobs: the
// browsers and encoders that jobs started.
inline std::vector<std::string> leftover_processes() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(own_prefix()) != std::string::npos) found.push_back(name + " " + args.substr(0, 120));
  }
  return found;
}

// Whether every process of this process's jobs has ended (a killed process may take a moment to
// go); the ones left are printed.
inline bool nothing_left_running() {
  if (test_support::eventually([] { return leftover_processes().empty(); })) return true;
  for (const auto& process : leftover_processes()) std::fprintf(stderr, "left running: %s\n", process.c_str());
  return false;
}

// The job folders of this process still in the jobs' folder.
inline std::vector<std::string> leftover_folders() {
  std::vector<std::string> found;
  auto root = native_engine::paths::job_files_root();
  if (!root) return found;
  for (const auto& entry : std::filesystem::directory_iterator(*root)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(own_prefix()) && entry.is_directory()) found.push_back(name);
  }
  return found;
}

// A site that serves the render page at "/render" and answers every report and upload of the job
// `id` with 200.
struct Site {
  test_support::TestSite site{test_support::TestSite::Scheme::https};

  Site() { site.script("/render", {test_support::SiteAnswer::typed("text/html; charset=utf-8", std::string(test_support::render_page_html))}); }

  void accept_job(const std::string& id) {
    for (const char* end : {"/progress", "/finish", "/fail"}) site.script("/~/" + id + end, {{200}});
    site.script("/store/" + id, {{200}});
  }
  std::string origin() const { return site.origin("localhost"); }
  std::string page(const std::string& query) const { return site.url("/render?" + query, "localhost"); }

  native_engine::jobs::JobTicket ticket(const std::string& id, const std::string& kind, const std::string& query) const {
    native_engine::jobs::JobTicket ticket;
    ticket.id = id;
    ticket.kind = kind;
    if (!query.empty()) ticket.render_url = page(query);
    const auto at = origin() + "/~/" + id;
    ticket.progress_url = at + "/progress";
    ticket.finish_url = at + "/finish";
    ticket.fail_url = at + "/fail";
    ticket.upload_url = site.url("/store/" + id, "localhost");
    return ticket;
  }

  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> found;
    for (const auto& request : site.requests_to(path)) found.push_back(request.body);
    return found;
  }
};

// The reporter a job gets from the engine, towards the test site.
inline native_engine::jobs::HttpReporter reporter_for(const native_engine::jobs::JobTicket& ticket) {
  native_engine::jobs::ReporterSettings settings;
  settings.skips_certificates = [](std::string_view) { return true; };
  return native_engine::jobs::HttpReporter(ticket, std::move(settings));
}

// The browser and the encoder of the tests.
struct Tools {
  test_support::ScopedEnv chrome{"ORVALUNE_CHROME", chrome_wrapper().string()};
  test_support::ScopedEnv ffmpeg{"ORVALUNE_FFMPEG", "/usr/bin/ffmpeg"};
};

// ffprobe's "key=value" lines for the streams of a video file, one map per stream, in order.
inline std::vector<std::map<std::string, std::string>> probe(const std::filesystem::path& video) {
  using namespace native_engine::child_process;
  auto child = Child::start({.program = "/usr/bin/ffprobe",
                             .args = {"-v", "error", "-count_frames", "-show_entries",
                                      "stream=codec_type,codec_name,width,height,nb_read_frames", "-of",
                                      "default=noprint_wrappers=0", video.string()},
                             .out = Stream::pipe});
  std::vector<std::map<std::string, std::string>> streams;
  if (!child) return streams;
  auto out = child->take_stdout();
  auto text = out->read_all();
  (void)child->wait();
  if (!text) return streams;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line == "[STREAM]") streams.emplace_back();
    else if (auto eq = line.find('='); eq != std::string::npos && !streams.empty())
      streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return streams;
}

inline std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() / (own_prefix() + "probe-" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace render_rig
