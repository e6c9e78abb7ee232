// Runs random bytes through every reader that takes outside input: client message texts, "CLIP"
// headers, and plain documents read as the records that pages and peers send. Nothing may crash,
// and a text must give the same answer when read twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobs/jobs.hpp"
#include "project/document/project.hpp"
#include "wire/project_records.hpp"
#include "protocol/protocol.hpp"
#include "wire/read_records.hpp"

namespace wire = native_engine::wire;

namespace {

void describe_all(wire::Value value, std::size_t& count) {
  ++count;
  (void)wire::describe(value, {});
  if (value.kind() == wire::Kind::array)
    for (auto item : value.items()) describe_all(item, count);
  if (value.kind() == wire::Kind::object)
    for (auto [key, member] : value.members()) describe_all(member, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto first = native_engine::protocol::ClientMessage::from_text(text);
  const auto second = native_engine::protocol::ClientMessage::from_text(text);
  if (first.has_value() != second.has_value() || (!first && first.error() != second.error())) std::abort();

  (void)native_engine::protocol::ClipHeader::from_bytes(text);

  if (auto document = wire::parse(text)) {
    std::size_t count = 0;
    describe_all(document->root(), count);
    (void)wire::read<native_engine::project::ProjectSpec>(document->root());
    (void)wire::read<native_engine::jobs::JobTicket>(document->root());
    (void)wire::read<native_engine::protocol::LaneMixSpec>(document->root());
    (void)wire::number_map(document->root());
  }
  return 0;
}
