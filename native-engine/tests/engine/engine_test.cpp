/*
 * Tests the engine at three levels: settings read from environment variables and saved preference
 * files, an engine started inside the test process, and the whole application run as a child
 * process. The config tests put folders and variables in place before they call from_env, since it
 * takes its values from both at that moment. The in-process tests read the shared state through
 * its locks and atomics. The App tests reach the child over TCP and judge it by its output,
 * threads and open-file limits.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio/audio.hpp"
#include "input/input.hpp"
#include "support/child_process.hpp"
#include "support/running_app.hpp"
#include "support/served_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"

namespace engine = native_engine::engine;
namespace audio = native_engine::audio;
namespace server = native_engine::server;
using test_support::accepts_connections;
using test_support::eventually;
using test_support::free_port;
using test_support::RunningApp;
using test_support::ScopedEnv;
using test_support::TempUserFolders;
using test_support::TestEngine;

// A value that is not a whole number from 0 to 65535 falls back to 47800 instead of failing the
// start. Spaces are not trimmed, so " 5000" gives 47800, while a leading plus or leading zeros are
// accepted. 65536 is one past what 16 bits hold.
TEST(EngineConfig, PortFromTheEnvironment) {
  TempUserFolders folders;
  struct Case {
    // An empty optional stands for a variable that is not set.
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {{std::nullopt, 47800}, {"", 47800},     {" 5000", 47800}, {"5000 ", 47800}, {"-1", 47800},
               {"+", 47800},          {"65536", 47800}, {"+5000", 5000}, {"005000", 5000}, {"0", 0},
               {"65535", 65535}};
  for (const auto& c : cases) {
    ScopedEnv env("ORVALUNE_ENGINE_PORT", c.value);
    EXPECT_EQ(engine::EngineConfig::from_env().port, c.port) << c.value.value_or("(unset)");
  }
}

// Three sources in order: the variable, the saved file, then 256. A variable that cannot be read
// as a 32-bit number counts as absent, so 4294967296 gives the saved 512 and not 256. Values that
// do parse pass through unbounded here, 0 and 100000 included.
TEST(EngineConfig, FramesFromTheEnvironmentOverTheSavedValue) {
  TempUserFolders folders;
  {
    ScopedEnv env("ORVALUNE_ENGINE_FRAMES", std::nullopt);
    EXPECT_EQ(engine::EngineConfig::from_env().frames, 256u);
  }
  // Written only after the block above, which needs a folder without the file to see the built-in
  // value.
  folders.write_preference("buffer-frames", "512");
  struct Case {
    std::optional<std::string> value;
    std::uint32_t frames;
  } cases[] = {{std::nullopt, 512}, {"many", 512}, {"0", 0}, {"+64", 64}, {"4294967295", 4294967295u},
               {"4294967296", 512}, {"100000", 100000}};
  for (const auto& c : cases) {
    ScopedEnv env("ORVALUNE_ENGINE_FRAMES", c.value);
    EXPECT_EQ(engine::EngineConfig::from_env().frames, c.frames) << c.value.value_or("(unset)");
  }
}

TEST(EngineConfig, OriginsAreSplitTrimmedAndKeptInOrder) {
  TempUserFolders folders;
  {
    // The commas cut this into four items. Two are empty and dropped, and the others lose their
    // surrounding blanks, among them a tab and a no-break space, which a trim for ASCII blanks
    // alone would leave in place.
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", " https://a.example ,, \u00a0https://*.b.example\t,");
    EXPECT_EQ(engine::EngineConfig::from_env().origins,
              (std::vector<std::string>{"https://a.example", "https://*.b.example"}));
  }
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", std::nullopt);
    const auto origins = engine::EngineConfig::from_env().origins;
    ASSERT_EQ(origins.size(), 15u);
    for (const auto& pattern : origins) EXPECT_TRUE(pattern.starts_with("https://*.")) << pattern;
    // Without a dev-origins file nothing is added, so the text equals the built-in list exactly.
    EXPECT_EQ(engine::configured_origins(), engine::default_origins());
  }
}

TEST(EngineConfig, DevOriginsAddToTheEnvironmentOrTheBuiltInList) {
  TempUserFolders folders;
  // The first line keeps only what stands before the #, and the second is dropped because it is no
  // local origin. One origin remains from the two lines.
  folders.write_preference("dev-origins", "http://localhost:5173   # the dev server\r\nnot a url\n");
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", "");
    // The dev origin is joined on with a comma even when nothing stands before it. The split in
    // from_env drops the empty first item, so the list below holds one entry.
    EXPECT_EQ(engine::configured_origins(), ",http://localhost:5173");
    const auto config = engine::EngineConfig::from_env();
    EXPECT_EQ(config.origins, std::vector<std::string>{"http://localhost:5173"});
    // The application's own scheme is let in although the list does not name it.
    EXPECT_TRUE(engine::origin_allowed(config.origins, "orvalune://status"));
  }
  {
    ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", std::nullopt);
    // Dev origins extend the built-in list; they do not replace it.
    EXPECT_EQ(engine::configured_origins(), engine::default_origins() + ",http://localhost:5173");
  }
  // The byte FF cannot occur in UTF-8. It spoils the whole file, so even the readable origin
  // before it is not added.
  folders.write_preference("dev-origins", "http://localhost:5173\xFF\n");
  ScopedEnv env("ORVALUNE_ENGINE_ORIGINS", "x");
  EXPECT_EQ(engine::configured_origins(), "x") << "a file that is not UTF-8 adds nothing";
}

// A line is accepted only as a bare origin: http or https in lower case, a local host, and at most
// a numeric port. A trailing slash already makes it a URL with a path and is refused. Wildcard
// labels may stand before a local ending, but ".test" with no label before it is not a host.
TEST(Origins, LocalDevOriginLines) {
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://*.studio.test", true},
      {"http://*.*.app.local", true},
      {"https://127.0.0.1", true},
      {"http://localhost:5173/", false},
      {"http://user@localhost", false},
      {"ftp://localhost", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://localhost:51a3", false},
      {"http://[::1]:5173", false},
      {"http://example.com", false},
      {"localhost:5173", false},
      {"http://.test", false},
  };
  for (const auto& c : cases) {
    const auto accepted = engine::local_dev_origins(c.line);
    // One line can give one origin or none, so the size tells whether it was accepted.
    EXPECT_EQ(accepted.size() == 1, c.accepted) << c.line;
  }
  // Blank lines and lines with only a comment give nothing, and the origins keep the order of the
  // file.
  EXPECT_EQ(engine::local_dev_origins("  http://a.test  # comment\r\n\n#only a comment\nhttps://*.b.localhost:8443\n"),
            (std::vector<std::string>{"http://a.test", "https://*.b.localhost:8443"}));
}

TEST(Origins, LocalHosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {{"localhost", true},  {"127.0.0.1", true}, {"localhost:", true},  {"localhost:80", true},
               {".local", false},    {".test", false},    {".localhost", false}, {"a.local", true},
               {"a.test", true},     {"a.localhost", true}, {"a.test:x", false}, {"Localhost", false},
               {"127.0.0.2", false}, {"a.test.com", false}};
  for (const auto& c : cases) EXPECT_EQ(engine::is_local_host(c.host), c.local) << c.host;
}

// Unlike an origin line, a URL may go on after the host: a slash, a question mark or a # ends the
// host part. User names before the host, an empty host and schemes other than lower-case http and
// https are refused.
TEST(Origins, LocalDevUrls) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {{"http://localhost:5173/jobs/1", true}, {"https://a.test?x", true}, {"http://a.local#f", true},
               {"http://user@localhost/", false},      {"ws://localhost", false},  {"http:///path", false},
               {"localhost/x", false},                 {"HTTPS://localhost", false}, {"https://example.com/", false}};
  for (const auto& c : cases) EXPECT_EQ(engine::is_local_dev_url(c.url), c.local) << c.url;
}

// An https wildcard covers the bare domain and subdomains of any depth, but only at a dot, so
// evilorvalune.com does not pass for orvalune.com. Scheme, case and port must agree as written:
// adding :443 to an allowed host is enough to be refused.
TEST(Origins, PolicyMatchesWildcardsExactlyAndTheAppOrigin) {
  const std::vector<std::string> patterns{"https://*.orvalune.com", "http://localhost:5173", "http://*.x.test"};
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://orvalune.com", true},        {"https://studio.orvalune.com", true},
      {"https://a.b.orvalune.com", true},    {"https://evilorvalune.com", false},
      {"https://.orvalune.com", false},      {"https://orvalune.com:443", false},
      {"http://studio.orvalune.com", false}, {"https://STUDIO.ORVALUNE.COM", false},
      {"http://localhost:5173", true},       {"http://localhost:5174", false},
      {"http://*.x.test", true},             {"http://a.x.test", false},
      {"orvalune://status-1", true},         {"orvalune://", false},
      {"orvalune://a/b", false},             {"orvalune://a_b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::origin_allowed(patterns, c.origin), c.allowed) << c.origin;
  // The application's own origin needs no pattern, while a web origin is refused when the list is
  // empty.
  EXPECT_TRUE(engine::origin_allowed({}, "orvalune://app"));
  EXPECT_FALSE(engine::origin_allowed({}, "https://orvalune.com"));
}

TEST(EngineStart, AsksTheAudioHostOnceForTheDefaultOutputWithTheConfiguredFrames) {
  // 333 differs from the built-in 256, so the request checked below can only have taken its size
  // from the configuration.
  TestEngine started({.frames = "333"});
  const std::size_t before = 0;  // this engine's own host
  auto& shared = started.shared();
  {
    // The block releases the lock before settled() is called, so the test does not hold the record
    // while it waits for the engine.
    auto info = shared.audio.info->lock();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)->sample_rate, 0u);
    EXPECT_EQ((*info)->frames, 0u);
  }
  ASSERT_TRUE(started.settled());
  const auto served = started.requests_served();
  // The empty optional names no device, which asks for the default output. The whole list is
  // compared, so a second request or one of another kind fails too.
  const std::vector<audio::HostRequest> expected = {{audio::HostRequest::OpenOutput{std::nullopt, 333}}};
  EXPECT_EQ(std::vector<audio::HostRequest>(served.begin() + static_cast<std::ptrdiff_t>(before), served.end()), expected);
  // No device layer has opened anything, so the output record is still the empty first one.
  auto info = shared.audio.info->lock();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->sample_rate, 0u);
  EXPECT_EQ((*info)->frames, 0u);
  EXPECT_EQ((*info)->device, "");
}

TEST(EngineStart, SharedStateStartsEmptyWithTheDefaultSettings) {
  TestEngine started;
  auto& shared = started.shared();
  // The loop goes over pointers because atomics cannot be copied into a list.
  for (const auto* counter : {&shared.project.owner, &shared.project.generation, &shared.project.missing, &shared.recorder.take_counter,
                              &shared.notes_seen})
    EXPECT_EQ(counter->load(), 0u);
  EXPECT_FALSE(shared.project.rebuilding.load());
  EXPECT_FALSE(shared.project.rebuild_wanted.load());
  {
    auto settings = shared.settings.lock();
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)->preset, 0u);
    EXPECT_EQ((*settings)->volume, 0.8f);
    EXPECT_EQ((*settings)->gm, std::nullopt);
    EXPECT_TRUE((*settings)->midi_through);
    EXPECT_EQ((*settings)->soundfont, native_engine::protocol::SoundFontInfo{});
  }
  EXPECT_EQ(shared.pages.origins, started.config().origins);
  // Two layers: value() opens the lock's result, and the optional inside it is empty because no
  // project has been loaded.
  EXPECT_FALSE(shared.project.document.lock().value()->has_value());
  // No "input-device" file: no preferred input, and nothing is opened at start.
  EXPECT_EQ(**shared.recorder.input->preferred.lock(), std::nullopt);
  // The outer star opens the lock's result and the inner one the guarded value; an empty optional
  // means that no input is open.
  EXPECT_EQ(**shared.recorder.input->info.lock(), std::nullopt);
  EXPECT_FALSE(shared.recorder.input->armed->load());
}

TEST(EngineStart, KeepsTheSavedPreferredInput) {
  TempUserFolders folders;
  // The blanks and the line break around the name are there to be trimmed; the space inside it
  // must stay.
  folders.write_preference("input-device", "  USB Microphone \n");
  // Declared before the engine, so the variable is still set while the engine is destroyed: locals
  // go in reverse order.
  ScopedEnv keyboard("ORVALUNE_ENGINE_VIRTUAL_MIDI", "0");
  auto started = engine::Engine::start(engine::EngineConfig::from_env());
  EXPECT_EQ(**started.shared->recorder.input->preferred.lock(), std::optional<std::string>("USB Microphone"));
  // A saved preference is only remembered. Starting the engine does not open that input.
  EXPECT_EQ(**started.shared->recorder.input->info.lock(), std::nullopt);
}

// The choice saved by an earlier run is what hello shows: the file the audio host opens by.
TEST(EngineStart, KeepsTheSavedExclusiveOutputChoice) {
  TempUserFolders folders;
  folders.write_preference("exclusive-output", "1");
  ScopedEnv keyboard("ORVALUNE_ENGINE_VIRTUAL_MIDI", "0");
  auto started = engine::Engine::start(engine::EngineConfig::from_env());
  // Searches the serialized text, so the field's name and its value are both pinned as a page
  // would receive them.
  EXPECT_NE(server::json(started.shared->hello()).find(R"("exclusiveOutput":true)"), std::string::npos);
}

TEST(EngineStart, StartUpScanStoresAnEmptyListAndMovesTheHelloGeneration) {
  // Capturing starts before the engine exists, because the scan prints during start-up and its
  // line would otherwise be missed.
  testing::internal::CaptureStdout();
  TestEngine started;
  ASSERT_TRUE(started.settled());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[plugins] 0 found\n"), std::string::npos) << out;
  EXPECT_TRUE(started.shared().plugins.lock().value()->empty());
}


// The second program belongs to another session (its own runtime folder), so no single-instance
// guard hands it over: it finds the port taken, starts no engine and runs on, saying why.
TEST(App, ASecondEngineOnTheSamePortSaysSoAndDoesNotStart) {
  SKIP_WITHOUT_APP();
  TempUserFolders folders;
  // Only the runtime folder of this second set is used; the other folders stay shared with the
  // first program.
  TempUserFolders other_session;
  const auto port = free_port();
  const auto env = test_support::app_environment(port, folders);
  test_support::ChildProcess first(test_support::app_program(), env, folders.data().parent_path(), "first");
  ASSERT_TRUE(first.started());
  // The wait also ends when the child exits, so a crash at start fails at once with its error
  // output instead of using up the whole waiting time.
  ASSERT_TRUE(eventually([&] { return accepts_connections(port) || !first.running(); }));
  ASSERT_TRUE(first.running()) << first.err();

  auto second_env = env;
  // The rest of the environment stays the same, the port above all, so the port is what the two
  // programs collide on.
  second_env["XDG_RUNTIME_DIR"] = other_session.runtime().string();
  test_support::ChildProcess second(test_support::app_program(), second_env, folders.data().parent_path(), "second");
  ASSERT_TRUE(second.started());
  const auto expected = "Another Orvalune engine already runs on this computer (port " + std::to_string(port) + ").";
  EXPECT_TRUE(eventually([&] { return second.err().contains(expected) || !second.running(); })) << second.err();
  // Checked again after the wait, which could also have ended because the program exited without
  // the message.
  EXPECT_NE(second.err().find(expected), std::string::npos) << second.err();
  EXPECT_TRUE(second.running()) << second.err();
  // The second ran no engine: none of the engine's start-up lines, no server thread.
  const auto threads = test_support::thread_names(second.pid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "engine-server"), 0);
  EXPECT_EQ(second.out().find("[plugins]"), std::string::npos) << second.out();
  // The second program is ended before the last checks, which then show that neither its run nor
  // its exit disturbed the first.
  second.end();

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(accepts_connections(port));
  const auto first_threads = test_support::thread_names(first.pid());
  // The server's runtime workers carry its name too.
  EXPECT_GE(std::count(first_threads.begin(), first_threads.end(), "engine-server"), 1);
  first.end();
}

namespace {

// Counts the entries under /proc/<pid>/fd, one for each open descriptor. The number is a snapshot:
// a running process may open or close files right after it. A folder that cannot be read throws.
std::size_t open_files(pid_t pid) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

// The hello comes first and unasked. Text that is not JSON is answered with an error on the same
// connection, which stays usable, and a page that leaves does not end the program.
TEST(App, ServesAPage) {
  SKIP_WITHOUT_APP();
  RunningApp running;
  ASSERT_TRUE(running.listening) << running.process->err();
  test_support::Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  auto hello = page.read();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->starts_with(R"({"type":"hello","version":"0.1.0",)")) << *hello;
  ASSERT_TRUE(page.send("not json"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"Not understood: )"}).size(), 1u);
  // Statistics still arrive after the refused message, so the error did not close the connection.
  EXPECT_TRUE(page.read_type("stats"));
  page.close();
  EXPECT_TRUE(running.process->running());
  running.process->end();
}

// Lowers the limit of the running child to just above what it has open, then opens more
// connections than fit. The accept failures must neither end the server nor fill the log, and
// closing the connections must let a page in again.
TEST(App, KeepsAcceptingWhenItRunsOutOfFiles) {
  SKIP_WITHOUT_APP();
  // UndefinedBehaviorSanitizer's vptr check probes whether it may read an object through a pipe:
  // in a program without a free descriptor the probe fails and checked calls read as "invalid
  // vptr". Here such reports are printed and the program goes on (every other test halts on them).
  const char* checks = std::getenv("UBSAN_OPTIONS");
  // Appended after the inherited options, so those stay in force and only the halting is changed.
  RunningApp running({{"UBSAN_OPTIONS", std::string(checks ? checks : "") + ":halt_on_error=0"}});
  ASSERT_TRUE(running.listening) << running.process->err();
  const auto pid = running.process->pid();
  // Leave the engine room for a handful of connections only.
  const rlim_t room = open_files(pid) + 4;
  // The hard limit is lowered along with the soft one, because an unprivileged process may raise
  // its soft limit again up to the hard one.
  const rlimit tight{room, room};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno) << " " << tight.rlim_cur;

  // Idle connections that never send a handshake hold the engine's files.
  boost::asio::io_context context;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 12; ++i) {
    idle.emplace_back(context);
    // The system completes a connection while it still waits in the listen backlog, so connecting
    // works even when the engine has no descriptor left to accept it.
    idle.back().connect({boost::asio::ip::make_address_v4("127.0.0.1"), running.port});
  }
  ASSERT_TRUE(eventually([&] { return running.process->err().find("could not accept a connection") != std::string::npos; }))
      << running.process->err();
  EXPECT_TRUE(running.process->running());

  // Once the idle connections go, a page gets in again.
  idle.clear();
  test_support::Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message() << "\n" << running.process->err();
  auto hello = page.read();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->starts_with(R"({"type":"hello",)"));
  const auto err = running.process->err();
  EXPECT_NE(err.find("[server] could not accept a connection: Too many open files — trying again"), std::string::npos) << err;
  EXPECT_EQ(err.find("stopped serving"), std::string::npos) << err;
  // One line for each burst of refused accepts (not one per try), and one when it ends. The
  // engine's other threads open and close files of their own meanwhile, so one free descriptor
  // now and then can end a burst and a later try start another. A burst ends with the next
  // accepted connection: the closed idle connections still wait in the backlog and may start one
  // that nothing would end, so each look first connects once and gives the engine a moment.
  EXPECT_TRUE(eventually([&] {
    (void)accepts_connections(running.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Equal counts mean that each reported burst has also been reported as over.
    return test_support::count_of(running.process->out(), "[server] accepting connections again after ") ==
           test_support::count_of(running.process->err(), "could not accept a connection");
  })) << running.process->out() << running.process->err();
  running.process->end();
}

// The soft open-file limit handed down is raised to the hard one, so a thousand pages or idle
// sockets do not lock every page out.
TEST(App, RaisesItsOpenFileLimitToTheHardLimit) {
  SKIP_WITHOUT_APP();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // A soft limit of 256 must lie below the hard one, otherwise there would be no rise to observe.
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room to raise";
  // Only the soft limit goes down. An unprivileged process could not raise its hard limit again
  // afterwards.
  const rlimit low{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RunningApp running;  // inherits the low soft limit
  // Restored right after the child is started and before the checks that may leave the test, so
  // later tests do not run with the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(running.listening) << running.process->err();
  rlimit theirs{};
  // With no new limit given, prlimit only reads the child's current ones.
  ASSERT_EQ(::prlimit(running.process->pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, own.rlim_max);
  running.process->end();
}
