/*
 * Turns a command name and a JSON text into a call on Commands, and the result back into JSON
 * text. A table pairs each name with an instance of `bound`, which reads the arguments into a
 * record and passes it to the command's body; the bodies encode what Commands returns. A refusal
 * at any stage travels as the error side of Answer, so a body runs only once the name, the JSON,
 * the object check and the argument shape have all passed. The bridge's entry point wraps either
 * outcome in one object.
 */
#include "command_dispatch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "server/server.hpp"
#include "wire/plugin_records.hpp"

namespace orvalune_app {
namespace {

namespace wire = native_engine::wire;
using native_engine::text::echo;
using native_engine::text::fill;
using Answer = std::expected<std::string, std::string>;

// ---- the arguments, one record per shape ----

struct NoArguments {};
struct DeviceArgument {
  std::string device;
};
struct OnArgument {
  bool on = false;
};
// Both keys are required by the shape below, so the false here is only a starting value and never
// stands in for a missing download key.
struct JobArguments {
  std::string id;
  bool download = false;
};
struct LevelArgument {
  float level = 0;
};
struct MutedArgument {
  bool muted = false;
};

// The shapes are namespace-scope constants because `bound` takes them by reference as template
// arguments, which needs objects with static storage.
constexpr auto no_arguments = wire::record<NoArguments>("the arguments");
constexpr auto device_argument = wire::record<DeviceArgument>("the arguments",
    wire::required<&DeviceArgument::device>("device"));
constexpr auto on_argument = wire::record<OnArgument>("the arguments", wire::required<&OnArgument::on>("on"));
constexpr auto job_arguments = wire::record<JobArguments>("the arguments",
    wire::required<&JobArguments::id>("id"), wire::required<&JobArguments::download>("download"));
constexpr auto level_argument = wire::record<LevelArgument>("the arguments",
    wire::required<&LevelArgument::level>("level"));
constexpr auto muted_argument = wire::record<MutedArgument>("the arguments",
    wire::required<&MutedArgument::muted>("muted"));

// ---- the answers as JSON ----

template <class Record>
std::string json_of(const Record& record) {
  // The unqualified write call is resolved by the record's type when the template is instantiated,
  // so a new answer type needs a write overload in its own namespace.
  wire::Writer out;
  write(out, record);
  return std::move(out).take();
}

// Takes the row writer as a parameter because the rows' writers differ in name and namespace. No
// rows give an empty array, not null.
template <class Row, class Write>
std::string array_of(const std::vector<Row>& rows, Write&& write_row) {
  wire::Writer out;
  out.begin_array();
  for (const auto& row : rows) write_row(out, row);
  out.end_array();
  return std::move(out).take();
}

// For commands with nothing to report: success becomes the JSON literal null, and an error passes
// through unchanged as plain text.
Answer null_after(const Done& done) {
  if (!done) return std::unexpected(done.error());
  return "null";
}

// A shape is a const object seen through a reference; both qualifiers must be stripped before its
// record type can be named.
template <const auto& shape>
using ArgumentsOf = typename std::remove_cvref_t<decltype(shape)>::record_type;

// A command's body bound to the shape of its arguments: they are read (and the call refused,
// naming the command) before the body runs.
template <const auto& shape, Answer (*body)(Commands&, const ArgumentsOf<shape>&)>
Answer bound(Commands& commands, wire::Value arguments, std::string_view name) {
  // A fresh record for each call, so no value carries over from an earlier command.
  ArgumentsOf<shape> read{};
  // The name serves only this message; the body does not receive it.
  if (auto status = wire::read_record(arguments, read, shape, wire::Context{}); !status)
    return std::unexpected(fill("The command \"{}\" was not run: {}", name, status.error()));
  return body(commands, read);
}

Answer status(Commands& commands, const NoArguments&) { return json_of(commands.status()); }
Answer levels(Commands& commands, const NoArguments&) { return json_of(commands.levels()); }
Answer jobs(Commands& commands, const NoArguments&) {
  return array_of(commands.jobs(), [](wire::Writer& out, const auto& row) { native_engine::jobs::write_row(out, row); });
}
Answer connections(Commands& commands, const NoArguments&) {
  return array_of(commands.connections(), [](wire::Writer& out, const auto& page) { write(out, page); });
}
Answer plugins(Commands& commands, const NoArguments&) {
  return native_engine::plugins::plugin_list_text(commands.plugins());
}
Answer set_input_device(Commands& commands, const DeviceArgument& args) {
  return null_after(commands.set_input_device(args.device));
}
Answer test_input(Commands& commands, const OnArgument& args) { return null_after(commands.test_input(args.on)); }
Answer rescan_midi(Commands& commands, const NoArguments&) {
  commands.rescan_midi();
  return "null";
}
// The null answer says only that the request was handed on: an id without an address gives the
// same reply as one that was opened.
Answer open_job(Commands& commands, const JobArguments& args) {
  commands.open_job(args.id, args.download);
  return "null";
}
Answer open_site(Commands& commands, const NoArguments&) {
  commands.open_site();
  return "null";
}
Answer audio_devices(Commands& commands, const NoArguments&) { return json_of(commands.audio_devices()); }
Answer set_output_device(Commands& commands, const DeviceArgument& args) {
  return null_after(commands.set_output_device(args.device));
}
Answer set_output_volume(Commands& commands, const LevelArgument& args) {
  return null_after(commands.set_output_volume(args.level));
}
Answer set_output_muted(Commands& commands, const MutedArgument& args) {
  return null_after(commands.set_output_muted(args.muted));
}

// A plain function pointer is enough, since each instance of `bound` has this one signature
// whatever its argument record is.
struct Entry {
  std::string_view name;
  Answer (*run)(Commands& commands, wire::Value arguments, std::string_view name);
};

// The order here is the order command_names returns. The array's size must equal the number of
// rows: a spare slot would hold an empty name and a null function, which a lookup of the empty
// name would then call.
constexpr std::array<Entry, 14> entries{{
    {"status", bound<no_arguments, status>},
    {"levels", bound<no_arguments, levels>},
    {"jobs", bound<no_arguments, jobs>},
    {"connections", bound<no_arguments, connections>},
    {"plugins", bound<no_arguments, plugins>},
    {"set_input_device", bound<device_argument, set_input_device>},
    {"test_input", bound<on_argument, test_input>},
    {"rescan_midi", bound<no_arguments, rescan_midi>},
    {"open_job", bound<job_arguments, open_job>},
    {"open_site", bound<no_arguments, open_site>},
    {"audio_devices", bound<no_arguments, audio_devices>},
    {"set_output_device", bound<device_argument, set_output_device>},
    {"set_output_volume", bound<level_argument, set_output_volume>},
    {"set_output_muted", bound<muted_argument, set_output_muted>},
}};

}  // namespace

std::expected<std::string, std::string> run_command(Commands& commands, std::string_view name,
                                                    std::string_view arguments) {
  // The match is exact and case-sensitive, so "Status" does not find "status".
  const auto entry = std::ranges::find(entries, name, &Entry::name);
  // Only an unknown name goes through echo, as it can be any text the caller sent; past this check
  // the name equals one in the table.
  if (entry == entries.end()) return std::unexpected(fill("There is no command \"{}\"", echo(name)));
  auto document = wire::parse(arguments);
  if (!document) return std::unexpected(fill("The command \"{}\" was not run: {}", name, document.error()));
  // An object only: the reader would also take an array of the members in their order.
  if (document->root().kind() != wire::Kind::object)
    return std::unexpected(fill("The command \"{}\" was not run: its arguments are not an object", name));
  return entry->run(commands, document->root(), entry->name);
}

// An answer is already JSON and is spliced in raw, while an error is plain text and must be
// encoded as a string. So rescan_midi yields {"answer":null}, and a change without an engine
// yields {"error":"The engine is not running"}. Writing the answer as a member would hand the page
// a quoted string instead of a value.
std::string bridge_reply(Commands& commands, std::string_view name, std::string_view arguments) {
  wire::Writer out;
  out.begin_object();
  if (auto answer = run_command(commands, name, arguments))
    out.key("answer").raw(*answer);
  else
    out.member("error", answer.error());
  out.end_object();
  return std::move(out).take();
}

// The views point at string literals in the table, so they stay valid after the returned vector is
// gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

}  // namespace orvalune_app
