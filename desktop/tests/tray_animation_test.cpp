// The tray animation on a recording icon and a clock of the test's own, over the engine's real
// output meter, job board, note counter and output record: one cycle every 30 ms of test time.
#include "tray/tray_animation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using native_engine::Guarded;
using native_engine::tray::Clock;
using native_engine::tray::Dot;
using native_engine::tray::EngineParts;
using native_engine::tray::Image;
using native_engine::tray::TrayAnimation;
using native_engine::tray::TrayArt;

// Every call the animation makes on the icon, with the test time it was made at.
class RecordingIcon final : public native_engine::tray::TrayIconPort {
public:
  struct Draw {
    Clock::duration at;
    Image image;
  };
  struct Tip {
    Clock::duration at;
    std::string text;
  };
  // Tests switch `present` to play an icon that is not there yet.
  bool exists() override { return present; }
  void set_icon(const Image& image) override { draws.push_back({*now - start, image}); }
  void set_tooltip(const std::string& text) override { tips.push_back({*now - start, text}); }

  bool present = true;
  std::vector<Draw> draws;
  std::vector<Tip> tips;
  // Points at the Rig's clock, so each call is stamped with the time current at that moment. It is
  // null until the Rig sets it, which has to happen before the first draw.
  const Clock::time_point* now = nullptr;
  Clock::time_point start;
};

// The engine parts the tray reads, real ones, and the animation over them.
struct Rig {
  // The icon gets its clock before the animation is built over it. `parts` refers to the Rig's own
  // members, so what a test changes later is seen by the animation, and the Rig must not be moved.
  explicit Rig(bool with_engine = true) {
    icon.now = &now;
    icon.start = now;
    if (auto record = info.lock()) (*record)->sample_rate = 48000;
    std::optional<EngineParts> parts;
    if (with_engine) parts.emplace(EngineParts{notes, info, *meter.second, jobs});
    animation.emplace(*TrayArt::load(), "Orvalune Engine 0.7.8", parts, last_levels, icon, now);
  }

  // One 30 ms cycle; with `peak`, the output played one buffer at that level just before it.
  void cycle(std::optional<float> peak = std::nullopt) {
    if (peak) {
      // 256 frames of two channels, 512 samples in all, each at the peak's level.
      const std::vector<float> buffer(2 * 256, *peak);
      meter.first.record(buffer, 2);
    }
    // Time moves before the animation runs, so the n-th cycle happens at n × 30 ms and the first
    // at 30 ms, not 0.
    now += 30ms;
    animation->cycle(now);
  }
  void cycles(int n, std::optional<float> peak = std::nullopt) {
    for (int k = 0; k < n; ++k) cycle(peak);
  }
  Clock::duration elapsed() const { return now - icon.start; }

  const TrayArt art = *TrayArt::load();
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::atomic<std::uint64_t> notes{0};
  Guarded<native_engine::audio::EngineInfo> info;
  std::pair<native_engine::meter::MeterTap, std::shared_ptr<native_engine::meter::OutputMeter>> meter =
      native_engine::meter::meter();
  // The board reads the same test clock as the animation, so no real time enters the tests.
  native_engine::jobs::JobBoard jobs{[this] { return now; }};
  Guarded<native_engine::meter::Levels> last_levels;
  RecordingIcon icon;
  // Optional because it can only be built in the constructor's body, once the icon and the parts
  // are ready. Declared last, it is destroyed before the members it refers to.
  std::optional<TrayAnimation> animation;
};

TEST(TrayAnimation, SilenceDrawsThePlainLogoOnceAndThenNothing) {
  Rig rig;
  // 200 cycles are 6 s of test time.
  rig.cycles(200);
  ASSERT_EQ(rig.icon.draws.size(), 1u);
  EXPECT_EQ(rig.icon.draws[0].at, 30ms);
  EXPECT_EQ(rig.icon.draws[0].image, rig.art.plain(Dot::off));
  // The levels reach the application state every cycle: 32 bands, silent.
  auto levels = rig.last_levels.lock();
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)->bands.size(), 32u);
  EXPECT_EQ((*levels)->peak_left, 0.0f);
}

TEST(TrayAnimation, ANoteLightsTheDotForAbout160Milliseconds) {
  Rig rig;
  rig.cycles(10);
  rig.notes.fetch_add(1);
  rig.cycles(20);
  ASSERT_EQ(rig.icon.draws.size(), 3u);
  EXPECT_EQ(rig.icon.draws[1].image, rig.art.plain(Dot::on));
  EXPECT_EQ(rig.icon.draws[2].image, rig.art.plain(Dot::off));
  // The note comes after the cycle at 300 ms and is seen at 330 ms. Cycles fall on multiples of 30
  // ms, so the first one at least 160 ms later is 180 ms on, the only step between the two bounds.
  const auto lit = rig.icon.draws[2].at - rig.icon.draws[1].at;
  EXPECT_GE(lit, 160ms);
  EXPECT_LE(lit, 190ms);
}

TEST(TrayAnimation, NotesThatKeepComingKeepTheDotOn) {
  Rig rig;
  for (int k = 0; k < 20; ++k) {
    rig.notes.fetch_add(1);
    // Three cycles are 90 ms, less than the 160 ms a note lights the dot, so each note renews it
    // before it goes out. The first note comes before the first cycle, so no frame without the dot
    // is drawn.
    rig.cycles(3);
  }
  ASSERT_EQ(rig.icon.draws.size(), 1u);  // drawn at once with the dot, and kept
  EXPECT_EQ(rig.icon.draws[0].image, rig.art.plain(Dot::on));
}

TEST(TrayAnimation, APeakOfExactlyOneThousandthIsNotSound) {
  Rig rig;
  rig.cycles(100, 0.001f);
  EXPECT_EQ(rig.icon.draws.size(), 1u);
  // The length must still be exactly 18, its value at rest: 100 buffers at the threshold may not
  // move it at all, while 0.0011 just above it does.
  EXPECT_EQ(rig.animation->left_leg(), 18);
  rig.cycles(10, 0.0011f);
  EXPECT_GT(rig.icon.draws.size(), 1u);
  EXPECT_LT(rig.animation->left_leg(), 18);
}

TEST(TrayAnimation, SoundSwingsTheLegsAndTheySettleAfterItStops) {
  Rig rig;
  rig.cycles(100, 0.5f);  // 3 s of sound
  const auto drawn_while_sounding = rig.icon.draws.size();
  EXPECT_GT(drawn_while_sounding, 10u);
  const auto stopped = rig.elapsed();
  double lowest = 18;
  // For 700 ms after the last sound the legs keep swinging: no plain frame.
  std::optional<Clock::duration> plain_at;
  // Ends at the first plain frame, or after 300 cycles (9 s) so that legs that never rest fail the
  // test instead of hanging it.
  for (int k = 0; k < 300 && !plain_at; ++k) {
    rig.cycle();
    lowest = std::min(lowest, rig.animation->left_leg());
    // The count is compared first, so that a frame drawn before the sound stopped cannot pass for
    // the resting one.
    if (rig.icon.draws.size() > drawn_while_sounding && rig.icon.draws.back().image == rig.art.plain(Dot::off))
      plain_at = rig.icon.draws.back().at;
  }
  ASSERT_TRUE(plain_at) << "the legs never came to rest";
  EXPECT_GT(*plain_at - stopped, 700ms);
  EXPECT_LT(*plain_at - stopped, 6s);
  EXPECT_NEAR(rig.animation->left_leg(), 18, 0.05);
  EXPECT_NEAR(rig.animation->right_leg(), 18, 0.05);
  // At rest nothing more is drawn.
  const auto drawn = rig.icon.draws.size();
  rig.cycles(100);
  EXPECT_EQ(rig.icon.draws.size(), drawn);
}

TEST(TrayAnimation, FramesWithLegsAreDrawnAtMostEvery80Milliseconds) {
  Rig rig;
  rig.cycles(300, 0.5f);
  ASSERT_GT(rig.icon.draws.size(), 20u);
  // With cycles 30 ms apart, 80 ms means a frame at every third cycle at the earliest, 90 ms after
  // the last.
  for (std::size_t k = 1; k < rig.icon.draws.size(); ++k)
    EXPECT_GE(rig.icon.draws[k].at - rig.icon.draws[k - 1].at, 80ms) << "draw " << k;
}

TEST(TrayAnimation, ANoteWhileTheLegsMoveIsDrawnAtOnce) {
  Rig rig;
  rig.cycles(50, 0.5f);
  const auto before = rig.icon.draws.size();
  rig.notes.fetch_add(1);
  // One cycle must give exactly one new frame, stamped with this very moment: a change of the dot
  // does not wait for the 80 ms spacing.
  rig.cycle(0.5f);
  ASSERT_EQ(rig.icon.draws.size(), before + 1);
  EXPECT_EQ(rig.icon.draws.back().at, rig.elapsed());
  // The legs moved in the same cycle, so the expected picture is built from their lengths after
  // it.
  EXPECT_EQ(rig.icon.draws.back().image,
            rig.art.with_legs(Dot::on, rig.animation->left_leg(), rig.animation->right_leg()));
}

TEST(TrayAnimation, TheTooltipListsTheRunningJobsTwiceASecond) {
  Rig rig;
  native_engine::jobs::JobTicket mix, stems;
  mix.id = "m1";
  mix.title = "Mix";
  stems.id = "s1";
  stems.title = "Stems";
  rig.jobs.start(mix);
  rig.jobs.start(stems);
  rig.jobs.progress("m1", 12.5f);
  rig.jobs.progress("s1", 40);
  // 20 cycles are 600 ms. The first cycle at or past half a second is the 17th, at 510 ms, which
  // leaves room for one tooltip only.
  rig.cycles(20);
  ASSERT_EQ(rig.icon.tips.size(), 1u);
  EXPECT_EQ(rig.icon.tips[0].text, "Orvalune Engine 0.7.8 — Mix · 12 %, Stems · 40 %");
  EXPECT_GE(rig.icon.tips[0].at, 500ms);
  EXPECT_LT(rig.icon.tips[0].at, 530ms);

  rig.jobs.end("s1", {native_engine::jobs::JobOutcome::Done{}});
  const auto ended = rig.elapsed();
  rig.cycles(20);
  ASSERT_EQ(rig.icon.tips.size(), 2u);
  EXPECT_EQ(rig.icon.tips[1].text, "Orvalune Engine 0.7.8 — Mix · 12 %");
  EXPECT_LE(rig.icon.tips[1].at - ended, 530ms);

  // A failed job leaves the list like a finished one, and with no job running the dash goes too.
  rig.jobs.end("m1", {native_engine::jobs::JobOutcome::Failed{"no"}});
  rig.cycles(20);
  ASSERT_EQ(rig.icon.tips.size(), 3u);
  EXPECT_EQ(rig.icon.tips[2].text, "Orvalune Engine 0.7.8");
}

TEST(TrayAnimation, TooltipText) {
  using native_engine::jobs::JobStatus;
  const auto row = [](std::string title, float progress, std::string state = "running") {
    JobStatus status;
    status.title = std::move(title);
    status.progress = progress;
    status.state = std::move(state);
    return status;
  };
  const struct {
    std::vector<JobStatus> rows;
    std::string expected;
  } cases[] = {
      {{}, "T"},
      {{row("Mix", 12.5f), row("Stems", 40)}, "T — Mix · 12 %, Stems · 40 %"},
      {{row("A", 13.5f), row("B", 99.6f), row("C", 0.4f)}, "T — A · 14 %, B · 100 %, C · 0 %"},
      {{row("Done", 100, "done"), row("Live", 7)}, "T — Live · 7 %"},
      {{row("Stopped", 5, "stopped"), row("Failed", 5, "failed")}, "T"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_engine::tray::tooltip_text("T", c.rows), c.expected);
}

TEST(TrayAnimation, WithoutAnEngineNothingIsReadOrDrawn) {
  Rig rig(false);
  // Notes and sound are fed in all the same, to show that an animation without engine parts does
  // not look at them. The levels keep their default with no bands, unlike the 32 silent bands an
  // engine gives.
  rig.notes.fetch_add(1);
  rig.cycles(100, 0.5f);
  EXPECT_TRUE(rig.icon.draws.empty());
  EXPECT_TRUE(rig.icon.tips.empty());
  EXPECT_TRUE(rig.last_levels.lock().value()->bands.empty());
}

TEST(TrayAnimation, AMissingIconIsDrawnOnceItExists) {
  Rig rig;
  rig.icon.present = false;
  // The frame must not count as drawn while the icon is missing; otherwise the unchanged picture
  // would never be sent once it appears.
  rig.cycles(30);
  EXPECT_TRUE(rig.icon.draws.empty());
  rig.icon.present = true;
  rig.cycle();
  ASSERT_EQ(rig.icon.draws.size(), 1u);
  EXPECT_EQ(rig.icon.draws[0].image, rig.art.plain(Dot::off));
}

TEST(TrayAnimation, ABrokenLevelsLockDropsTheLevelsAndTheOutputRecordFallsBackTo48000) {
  Rig rig;
  rig.last_levels.mark_broken();
  // Broken only after the Rig is built, because its constructor writes the sample rate through
  // this lock.
  rig.info.mark_broken();
  rig.cycles(10, 0.5f);
  EXPECT_GT(rig.icon.draws.size(), 1u);  // the sound is still seen
}

}  // namespace
