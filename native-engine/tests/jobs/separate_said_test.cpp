#include "jobs/separate_said.hpp"

#include <gtest/gtest.h>

namespace separate = native_engine::separate;

TEST(Said, ReadsStatusLinesAndTakesAnythingElseForAnEmptyLine) {
  separate::Said done;
  done.phase = "done";
  done.stems = separate::StemFiles{{"drums", "/o/drums.flac"}, {"vocals", "/o/vocals.flac"}};
  done.seconds = 2.5;
  separate::Said separating;
  separating.phase = "separating";
  separating.progress = 0.25f;
  separate::Said failed;
  failed.error = "the model does not load";
  const separate::Said empty;
  const struct {
    std::string line;
    separate::Said said;
  } cases[] = {
      {R"({"phase":"done","seconds":2.5,"stems":{"drums":"/o/drums.flac","vocals":"/o/vocals.flac"}})", done},
      {R"({"phase":"separating","progress":0.25,"extra":[1,{"a":null}]})", separating},
      {R"({"error":"the model does not load","phase":null})", failed},
      {R"(["separating",0.25,null,null,null])", separating},
      {"  {\"phase\":\"separating\",\"progress\":0.25}  ", separating},
      {"not json", empty},
      {R"({"phase":"separating","phase":"done"})", empty},
      {R"({"phase":"separating","progress":"half"})", empty},
      {R"({"stems":{"drums":1}})", empty},
      {R"({"phase":"done"} x)", empty},
      {"", empty},
  };
  for (const auto& c : cases) EXPECT_EQ(separate::read_said(c.line), c.said) << c.line;
}
