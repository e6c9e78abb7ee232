/*
 * Pins down how a job line is read, how its thread count is settled and how status lines are
 * spelled. `read_job` turns one line, an object or an array, into a `Job` or an error text;
 * `resolve_threads` combines the optional count with the processors, and the status functions give
 * single JSON lines. Texts are compared whole, so a changed column, key order or digit fails a
 * test.
 */
#include "job.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status.hpp"

using orvalune_ml::Job;
using orvalune_ml::ThreadCount;

TEST(Job, ObjectAndArrayFormsReadTheSameJob) {
  // The unknown key `extra` is passed over, nested values and all, and a null accelerator reads as
  // unset.
  const auto object = orvalune_ml::read_job(
      R"( {"model":"htdemucs","input":"in.wav","outputDir":"out","stems":["bass"],"modelsDir":"m",)"
      R"("runtime":"r.so","threads":0,"accelerator":null,"extra":{"kept":[1,2]}} )");
  ASSERT_TRUE(object) << object.error();
  const auto array = orvalune_ml::read_job(R"(["htdemucs","in.wav","out",["bass"],"m","r.so",0])");
  ASSERT_TRUE(array) << array.error();
  for (const Job& job : {*object, *array}) {
    EXPECT_EQ(job.model, "htdemucs");
    EXPECT_EQ(job.output_dir, "out");
    EXPECT_EQ(job.stems, std::vector<std::string>{"bass"});
    EXPECT_EQ(job.runtime, "r.so");
    EXPECT_EQ(job.threads, ThreadCount{0});
    EXPECT_EQ(job.accelerator, std::nullopt);
  }
  // An array goes by position and may stop after the sixth element, the runtime. The missing count
  // then reads as nullopt, which is not the same as a given 0.
  const auto least = orvalune_ml::read_job(R"(["mel_roformer","a","b",[],"m","r"])");
  ASSERT_TRUE(least) << least.error();
  EXPECT_EQ(least->threads, std::nullopt);
}

TEST(Job, RefusalsNameTheirPosition) {
  struct Case {
    std::string line, error;
  };
  // Columns count from 1. In the first case `1.5` fills columns 82 to 84 and the error names 85,
  // the brace after it; the unclosed object ends at its own length, 12.
  const std::vector<Case> cases{
      {R"({"model":"a","input":"b","outputDir":"c","modelsDir":"d","runtime":"e","threads":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 85"},
      {R"({"model":"a","input":"b","outputDir":"c","modelsDir":"d","runtime":"e","threads":-2})",
       "invalid value: integer `-2`, expected u64 at line 1 column 84"},
      {R"({"model":"a","outputDir":"c"})", "missing field `input` at line 1 column 29"},
      {R"(["a","b","c",[],"d"])", "invalid length 5, expected struct Job with 8 elements at line 1 column 20"},
      {R"({"model":"a")", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto job = orvalune_ml::read_job(c.line);
    ASSERT_FALSE(job) << c.line;
    EXPECT_EQ(job.error(), c.error);
  }
}

TEST(Job, ThreadsAreTheJobsCountOrTheProcessorsLessTwo) {
  struct Case {
    std::optional<ThreadCount> asked;
    unsigned processors;
    std::uint64_t threads;
  };
  // With no count asked, 8 processors give 8 - 2 = 6, while 1 to 3 still give 1. Zero processors,
  // the standard library's answer when it cannot tell, give 2. An asked count passes unchanged,
  // even 12 on 4 processors.
  const std::vector<Case> cases{
      {std::nullopt, 1, 1}, {std::nullopt, 2, 1}, {std::nullopt, 3, 1}, {std::nullopt, 4, 2},
      {std::nullopt, 8, 6}, {std::nullopt, 0, 2}, {ThreadCount{0}, 8, 0}, {ThreadCount{12}, 4, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(orvalune_ml::resolve_threads(c.asked, c.processors), c.threads) << c.processors;
}

TEST(StatusLines, AreCompactWithSortedKeysAndWholeNumbersKeepTheirPoint) {
  namespace status = orvalune_ml::status;
  EXPECT_EQ(status::loading(), R"({"phase":"loading","progress":0.0})");
  // The float is widened to double before it is printed, hence the digits after the seventh 3.
  EXPECT_EQ(status::separating(1.0f / 3.0f), R"({"phase":"separating","progress":0.3333333432674408})");
  EXPECT_EQ(status::writing(0.25f), R"({"phase":"writing","progress":0.25})");
  EXPECT_EQ(status::done(10.0, {{"vocals", "/o/vocals.flac"}, {"bass", "/o/bass.flac"}}),
            R"({"phase":"done","seconds":10.0,"stems":{"bass":"/o/bass.flac","vocals":"/o/vocals.flac"}})");
  EXPECT_EQ(status::error("a \"b\"\n — c"), "{\"error\":\"a \\\"b\\\"\\n — c\"}");
  for (auto [value, text] : std::vector<std::pair<double, std::string>>{
           {1.0, "1.0"}, {0.0, "0.0"}, {1e-7, "1e-7"}, {1.5e16, "1.5e16"}, {2.5, "2.5"}, {300000.0 / 44100, "6.802721088435374"}})
    EXPECT_EQ(status::number(value), text);
}
