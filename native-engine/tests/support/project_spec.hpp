// A project document read from the JSON a page would send: a test failure, and an empty project,
// when the text does not read as one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "project/document/project.hpp"
#include "wire/project_records.hpp"

namespace test_support {

inline native_engine::project::ProjectSpec spec_of(const std::string& json) {
  namespace wire = native_engine::wire;
  auto document = wire::parse(json);
  EXPECT_TRUE(document) << json.substr(0, 200);
  if (!document) return {};
  auto given = wire::read<native_engine::project::ProjectSpec>(document->root());
  EXPECT_TRUE(given) << json.substr(0, 200) << ": " << (given ? "" : given.error());
  return given ? std::move(*given) : native_engine::project::ProjectSpec{};
}

}  // namespace test_support
