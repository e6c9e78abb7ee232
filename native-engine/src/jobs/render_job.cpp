// The video render: the page announces its pictures ("start"), may send a mix first ("audio" and
// a WAV), then sends raw YUV pictures that go straight into the encoder's input; at the page's end
// the encoder is finished and the MP4 delivered.
#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "jobs/page_job_steps.hpp"
#include "jobs/page_jobs.hpp"

namespace native_engine::video {
namespace {

using jobs::JobOutcome;

class Render {
public:
  Render(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, std::filesystem::path encoder,
         const std::filesystem::path& folder)
      : reporter_(reporter),
        quality_(ticket.quality.value_or("high")),
        encoder_path_(std::move(encoder)),
        output_(folder / "render.mp4"),
        mix_(folder / "mix.wav") {}

  // Reads the page to its end. Drops the session before delivering; the caller drops the rest.
  Ending run(std::optional<PageSession>& session) {
    while (true) {
      auto message = session->next(text::fill("frame {}", pictures_));
      if (!message) return Failure{std::move(message.error())};
      std::optional<Step> step;
      switch (message->kind) {
        case PageMessage::Kind::text:
          step = on_text(message->bytes);
          break;
        case PageMessage::Kind::binary:
          step = mix_next_ ? on_mix(message->bytes) : on_picture(message->bytes);
          break;
        case PageMessage::Kind::close:
          step = Finish{};
          break;
      }
      if (!step) continue;
      if (auto* outcome = std::get_if<JobOutcome>(&*step)) return std::move(*outcome);
      if (auto* failure = std::get_if<Failure>(&*step)) return std::move(*failure);
      return finish(session);
    }
  }

private:
  // The page is done: not an ending of its own, `run` finishes the encoder.
  struct Finish {};
  using Step = std::variant<JobOutcome, Failure, Finish>;

  std::optional<Step> on_text(std::string_view bytes) {
    auto read = page_text(bytes);
    if (!read) return Failure{std::move(read.error())};
    if (read->type == "start") {
      auto header = wire::read<StartHeader>(read->message());
      if (!header) return Failure{text::fill("the render page's start is incomplete ({})", header.error())};
      header_ = *header;
      if (!header_->audio) return start_encoder(std::nullopt);
    } else if (read->type == "audio") {
      mix_next_ = true;
    } else if (read->type == "end") {
      return Finish{};
    }
    return std::nullopt;
  }

  std::optional<Step> on_mix(std::string_view bytes) {
    mix_next_ = false;
    if (auto written = write_page_file(mix_, bytes); !written)
      return Failure{text::fill("the mix could not be written ({})", written.error())};
    if (!header_) return Failure{"the mix came before the start"};
    return start_encoder(mix_);
  }

  std::optional<Step> on_picture(std::string_view bytes) {
    if (!encoder_) return Failure{"a frame came before the start"};
    if (!encoder_->has_input()) return Failure{"the video encoder is closed"};
    if (auto written = encoder_->write(bytes); !written)
      return Failure{text::fill("the video encoder stopped: {}", encoder_->last_words())};
    ++pictures_;
    const auto announced = std::max<std::uint64_t>(header_->frames, 1);
    const float fraction = std::min(static_cast<float>(pictures_) / static_cast<float>(announced), 1.0f);
    if (progress_.gone_at(reporter_, page_progress(fraction))) return JobOutcome{JobOutcome::Stopped{}};
    return std::nullopt;
  }

  // A later start replaces the running encoder, which is killed first: both write one file.
  std::optional<Step> start_encoder(const std::optional<std::filesystem::path>& mix) {
    encoder_.reset();
    auto started = Encoder::start(encoder_path_, *header_, mix, quality_, output_);
    if (!started) return Failure{std::move(started.error())};
    encoder_.emplace(std::move(*started));
    return std::nullopt;
  }

  Ending finish(std::optional<PageSession>& session) {
    if (!encoder_) return Failure{"the render page sent no picture"};
    auto exit = encoder_->finish();
    if (!exit) return Failure{std::move(exit.error())};
    if (!exit->success()) return Failure{text::fill("the video encoder failed: {}", encoder_->last_words())};
    (void)reporter_.progress(92);  // a gone answer here does not stop the delivery
    session.reset();
    return jobs::deliver(reporter_, output_, "video/mp4");
  }

  jobs::JobReporter& reporter_;
  const std::string quality_;
  const std::filesystem::path encoder_path_;
  const std::filesystem::path output_;
  const std::filesystem::path mix_;
  std::optional<StartHeader> header_;
  std::optional<Encoder> encoder_;
  bool mix_next_ = false;
  std::uint64_t pictures_ = 0;
  RisingProgress progress_;
};

Ending render_steps(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings,
                    std::optional<TempDir>& folder) {
  if (auto ending = begin_page_job(reporter, ticket)) return std::move(*ending);
  auto encoder = ffmpeg_path(settings.encoder_manifest);
  if (!encoder) return Failure{text::fill("the video encoder could not be set up ({})", encoder.error())};
  auto opened = open_page_job(ticket, "render", "no Chrome or Edge on this computer to draw the video with",
                              settings.session, folder);
  if (!opened) return std::move(opened.error());
  std::optional<PageSession> session(std::move(*opened));
  // Declared after the session, so that on the way out the encoder is killed before the browser.
  Render render(reporter, ticket, std::move(*encoder), folder->path());
  return render.run(session);
}

}  // namespace

JobOutcome run_render(jobs::JobReporter& reporter, const jobs::JobTicket& ticket, const PageJobSettings& settings) {
  std::optional<TempDir> folder;  // removed last, after a failure was posted
  return settle(reporter, render_steps(reporter, ticket, settings, folder));
}

}  // namespace native_engine::video
