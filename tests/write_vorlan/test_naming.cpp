// write_vorlan: the naming rules of well-known plug-ins and their switches.
#include "write_vorlan/json_text.h"
#include "write_vorlan/write_vorlan.h"

#include "alloc_counter.h"
#include "wv_fixture.h"

using namespace write_vorlan;

namespace {

struct naming_case_s {
  const char *plugin, *plugin_instance, *type, *type_instance;
  const char *name;
  const char *dims;  // the dimension text as the rule writes it
};

// Runs the dispatcher of a record with the given switches.
struct named_s {
  std::string name, dims;
};
named_s name_of(const naming_case_s &c, const ws_options_s &pl) {
  wv::vl_s vl(c.plugin, c.plugin_instance, c.type, c.type_instance);
  // The buffers start zeroed, so a dimension text that ws_transform leaves untouched reads back as
  // empty, as the rows with "" expect.
  char name[WS_NAME_MAX] = {}, dims[WS_DIMS_MAX] = {};
  // The dimension buffer comes first and the name buffer second; the options are passed by address
  // and read only for their switches.
  ws_transform(dims, name, vl.get(), &pl);
  // Both buffers are copied into std::string here, since they die with this call.
  return {name, dims};
}

// Turns on the general switch and the four per-plugin switches; value-initialising the struct
// first leaves every other option zero or false.
ws_options_s all_on() {
  ws_options_s pl{};
  pl.vorlan_metric_transform = pl.cpu_as_dimensions = pl.disk_as_dimensions = pl.df_as_dimensions =
      pl.interface_as_dimensions = true;
  return pl;
}

TEST(WsTransform, RulesOfWellKnownPlugins) {
  // Each row gives plug-in, instance, type, type instance, then the name and dimension text
  // expected. Worked examples: docker's "network.rx_bytes.eth0" keeps "network.rx_bytes" in the
  // name and moves the last dotted part "eth0" into "interface". taskwatch's "812 root my daemon"
  // yields pid "812" and user "root", and the rest, blank included, is the process name. cpu "3"
  // is written bare but "07" is quoted, because a leading zero is not a JSON number.
  const naming_case_s cases[] = {
      {"cpu", "3", "cpu", "user", "cpu.user", "\"cpu\": 3"},
      {"cpu", "", "cpu", "user", "cpu.user", ""},
      {"cpu", "0", "cpu", "", "cpu.", "\"cpu\": 0"},
      {"cpu", "07", "cpu", "idle", "cpu.idle", "\"cpu\": \"07\""},  // not a JSON number
      {"cpu", "all", "cpu", "idle", "cpu.idle", "\"cpu\": \"all\""},
      {"df", "root", "df_complex", "used", "df.used", "\"type\": \"df_complex\", \"device\": \"root\""},
      {"df", "", "df_complex", "free", "df.free", "\"type\": \"df_complex\""},
      {"memory", "", "memory", "used", "memory.used", ""},
      {"memory", "", "memory", "", "memory.", ""},
      {"load", "x", "load", "y", "load", ""},
      {"disk", "sda", "disk_octets", "", "disk.octets", "\"disk\": \"sda\""},
      {"disk", "sda", "disk_time", "foo", "disk.time.foo", "\"disk\": \"sda\""},
      {"disk", "", "pending_operations", "", "disk.pending_operations", ""},
      {"disk", "sdb", "disk", "", "disk.disk", "\"disk\": \"sdb\""},
      {"disk", "sdb", "disk_", "", "disk.", "\"disk\": \"sdb\""},
      {"interface", "eth0", "if_octets", "ignored", "interface.octets", "\"interface\": \"eth0\""},
      {"interface", "", "foo", "", "interface.foo", ""},
      {"docker", "abc", "ignored", "network.rx_bytes.eth0", "docker.network.rx_bytes",
       "\"container_id\": \"abc\", \"interface\": \"eth0\""},
      {"docker", "abc", "t", "blkio.io_service_bytes.8:0", "docker.blkio.io_service_bytes",
       "\"container_id\": \"abc\", \"major-minor\": \"8:0\""},
      {"docker", "abc", "t", "cpu.total", "docker.cpu.total", "\"container_id\": \"abc\""},
      {"docker", "abc", "t", "networking.eth0", "docker.networking", "\"container_id\": \"abc\", \"interface\": \"eth0\""},
      {"docker", "abc", "t", "network", "docker.network", "\"container_id\": \"abc\""},
      {"docker", "abc", "t", "blkio", "docker.blkio", "\"container_id\": \"abc\""},
      {"docker", "", "t", "network.tx.eth0", "docker.network.tx", "\"interface\": \"eth0\""},
      {"docker", "", "t", "", "docker.", ""},
      {"taskwatch", "812 root sshd", "cpu", "cpu.user_time", "taskwatch.cpu.user_time",
       "\"pid\": \"812\", \"user\": \"root\", \"process_name\": \"sshd\""},
      {"taskwatch", "812 root my daemon", "cpu", "cpu.user_time", "taskwatch.cpu.user_time",
       "\"pid\": \"812\", \"user\": \"root\", \"process_name\": \"my daemon\""},
      {"taskwatch", "812  sshd", "cpu", "uptime", "taskwatch.uptime",
       "\"pid\": \"812\", \"user\": \"\", \"process_name\": \"sshd\""},
      {"taskwatch", " root sshd", "cpu", "uptime", "taskwatch.uptime",
       "\"pid\": \"\", \"user\": \"root\", \"process_name\": \"sshd\""},
      {"taskwatch", "812 root", "cpu", "uptime", "taskwatch.uptime", ""},
      {"taskwatch", "812 root ", "cpu", "uptime", "taskwatch.uptime", ""},
      {"taskwatch", "812", "cpu", "uptime", "taskwatch.uptime", ""},
      {"taskwatch", "NULL", "count", "count.total", "taskwatch.count.total", ""},
      {"taskwatch", "NULL", "count", "count.state.running", "taskwatch.count.state.running", ""},
      {"taskwatch", "", "count", "", "taskwatch.", ""},
      // Other case matches no rule.
      {"CPU", "0", "cpu", "user", "CPU.0.cpu.user", ""},
      {"Disk", "sda", "disk_octets", "", "Disk.sda.disk_octets", ""},
  };
  ws_options_s pl = all_on();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " / " + c.plugin_instance + " / " + c.type + " / " + c.type_instance);
    named_s n = name_of(c, pl);
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.dims, c.dims);
    // The dimension text is a list of members without braces. Wrapping it in braces checks that it
    // parses as one JSON object. Empty texts are skipped.
    if (!n.dims.empty()) {
      EXPECT_TRUE(json::accept("{" + n.dims + "}"));
    }
  }
}

TEST(WsTransform, SwitchesGateTheirRulesOnly) {
  // Each row names its switch as a pointer to member, so one loop can clear any of the four.
  // default_name is the dotted join of all four fields that results when the rule is off.
  struct {
    bool ws_options_s::*gate;
    naming_case_s c;
    // In the df row the dims field is nullptr, because this test compares only names.
    const char *default_name;
  } gated[] = {
      {&ws_options_s::cpu_as_dimensions, {"cpu", "0", "cpu", "user", "cpu.user", "\"cpu\": 0"}, "cpu.0.cpu.user"},
      {&ws_options_s::disk_as_dimensions,
       {"disk", "sda", "disk_octets", "", "disk.octets", "\"disk\": \"sda\""},
       "disk.sda.disk_octets"},
      {&ws_options_s::df_as_dimensions, {"df", "root", "df_complex", "used", "df.used", nullptr}, "df.root.df_complex.used"},
      {&ws_options_s::interface_as_dimensions,
       {"interface", "eth0", "if_octets", "", "interface.octets", "\"interface\": \"eth0\""},
       "interface.eth0.if_octets"},
  };
  for (const auto &g : gated) {
    SCOPED_TRACE(g.c.plugin);
    ws_options_s pl = all_on();
    EXPECT_EQ(name_of(g.c, pl).name, g.c.name);
    // Clearing only this rule's switch gives the joined name and no dimension text at all.
    pl.*g.gate = false;
    EXPECT_EQ(name_of(g.c, pl).name, g.default_name);
    EXPECT_EQ(name_of(g.c, pl).dims, "");
    pl = all_on();
    // With every per-plugin switch on but the general switch off, the joined name comes back, so
    // the general switch gates each of the four rules.
    pl.vorlan_metric_transform = false;
    EXPECT_EQ(name_of(g.c, pl).name, g.default_name);
  }
  // The ungated rules apply whatever the four switches say.
  ws_options_s pl{};
  // Only the general switch is on here; the four per-plugin switches stay false.
  pl.vorlan_metric_transform = true;
  EXPECT_EQ(name_of({"memory", "", "memory", "used", nullptr, nullptr}, pl).name, "memory.used");
  EXPECT_EQ(name_of({"load", "", "load", "", nullptr, nullptr}, pl).name, "load");
  EXPECT_EQ(name_of({"docker", "c", "t", "cpu.total", nullptr, nullptr}, pl).name, "docker.cpu.total");
  // The expected dims are nullptr: only the name is read, and name_of never reads the expected
  // fields.
  EXPECT_EQ(name_of({"taskwatch", "1 u n", "cpu", "uptime", nullptr, nullptr}, pl).name, "taskwatch.uptime");
}

// taskwatch writes '/' and control characters of a name as '_' into the
// plug-in instance; a name that held control characters carries its text as
// the daemon passed it before ('/' as '_', the controls as they are) in the
// meta data, and the dimension shows that text. Meta data that does not fit
// the instance, or none, leaves the instance's text; a '/' never comes back
// (the daemon has always made it '_'). Only the meta data's string costs an
// allocation (the daemon's copy).
TEST(WsTransform, TaskwatchNameFromTheMetaData) {
  // The raw name is stored in the meta data under this key as a string.
  constexpr const char *name_key = "taskwatch:process_name";
  // 100 'a' bytes, then '_' and a line feed. Its "shown" form ends in "__" because the line feed
  // appears as '_'.
  const std::string long_name = std::string(100, 'a') + "_\n";
  struct {
    const char *label;
    std::string shown;  // the name in the instance
    // When this is nullopt, no string is added under name_key.
    std::optional<std::string> raw;
    std::string want;
    // When this is set, an unsigned integer goes under this key. The last row puts it under
    // name_key itself, so the key is there but holds the wrong type, and the instance's text is
    // kept.
    const char *other_key = nullptr;  // a key of another version or type, holding 1 << 7
  } cases[] = {
      {"no meta data", "kworker_0:1", std::nullopt, "kworker_0:1"},
      {"with a line feed", "x_y", "x\ny", "x\ny"},
      {"a C1 control in UTF-8", "a_b", "a\xc2\x9b" "b", "a\xc2\x9b" "b"},
      {"'/' as '_' and a tab", "tw_a_b", "tw_a\tb", "tw_a\tb"},
      {"a long name", std::string(100, 'a') + "__", long_name, long_name},
      {"that does not fit", "other", "x\ny", "other"},
      {"longer than the instance", "x_", "x\n\n", "x_"},
      {"with '/', which the instance never shows", "tw_a_b", "tw/a\nb", "tw_a_b"},
      {"an older version's places of '/'", "kworker_0:1", std::nullopt, "kworker_0:1", "taskwatch:name_slashes"},
      {"the name's key of another type", "a_", std::nullopt, "a_", "taskwatch:process_name"},
  };
  ws_options_s pl = all_on();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    wv::vl_s vl("taskwatch", "812 root " + c.shown, "cpu", "uptime");
    // The meta data is freed at the end of each iteration. vl.vl.meta only borrows it, and is set
    // only when at least one entry was added.
    std::unique_ptr<meta_data_t, void (*)(meta_data_t *)> meta(meta_data_create(), meta_data_destroy);
    if (c.raw) meta_data_add_string(meta.get(), name_key, c.raw->c_str());
    // 1 << 7 is 128, as the field comment states.
    if (c.other_key != nullptr) meta_data_add_unsigned_int(meta.get(), c.other_key, 1 << 7);
    if (c.raw || c.other_key != nullptr) vl.vl.meta = meta.get();
    char name[WS_NAME_MAX] = {}, dims[WS_DIMS_MAX] = {};
#ifdef VORLAN_COUNT_ALLOCS
    size_t before = alloc_counter::count();
#endif
    // Expected: one allocation when a raw name was stored, none otherwise.
    ws_transform(dims, name, vl.get(), &pl);
#ifdef VORLAN_COUNT_ALLOCS
    EXPECT_EQ(alloc_counter::count() - before, c.raw ? 1u : 0u);
#endif
    json d = json::parse("{" + std::string(dims) + "}");
    // pid and user come from the "812 root " prefix in every row; only process_name varies.
    EXPECT_EQ(d, (json{{"pid", "812"}, {"user", "root"}, {"process_name", c.want}}));
    // No row may make the dispatcher log at error level, including rows whose meta data is
    // rejected.
    EXPECT_TRUE(fake::messages(LOG_ERR).empty());
  }
}

// Quotation marks, backslashes, control bytes and bytes that are not UTF-8
// in any field: the dimension text stays valid JSON and decodes to the field.
TEST(WsTransform, HostileFieldsGiveValidDimensions) {
  // Carries a quotation mark, a backslash, 0x01, 0x7f and 0xff, which is not UTF-8. It ends in a
  // piece that would add an "evil" member if the quotes were not escaped.
  const std::string nasty = std::string("a\"b\\c\x01\x7f\xff") + "\", \"evil\": \"1";
  // What a JSON parser should read back: 0xff replaced by U+FFFD, and 0x7f kept as it is.
  const std::string decoded = std::string("a\"b\\c\x01\x7f\uFFFD") + "\", \"evil\": \"1";
  // 127 quotation marks, each escaped to two bytes, so the escaped text is 254 bytes.
  const std::string longest(127, '"');
  ws_options_s pl = all_on();
  for (const std::string &s : {nasty, longest}) {
    const std::string want = s == nasty ? decoded : longest;
    auto dims = [&](const char *plugin, const std::string &pi, const std::string &type, const std::string &ti) {
      wv::vl_s vl(plugin, pi, type, ti);
      char name[WS_NAME_MAX] = {}, d[WS_DIMS_MAX] = {};
      ws_transform(d, name, vl.get(), &pl);
      return json::parse("{" + std::string(d) + "}");
    };
    EXPECT_EQ(dims("cpu", s, "cpu", "x")["cpu"], want);
    EXPECT_EQ(dims("disk", s, "disk_octets", "")["disk"], want);
    EXPECT_EQ(dims("interface", s, "if_octets", "")["interface"], want);
    // The same text goes in as both type and instance, so it is checked under both "type" and
    // "device".
    json df = dims("df", s, s, "used");
    EXPECT_EQ(df["type"], want);
    EXPECT_EQ(df["device"], want);
    json docker = dims("docker", s, "t", "network.x." + s.substr(0, 100));
    EXPECT_EQ(docker["container_id"], want);
    // Exactly two members, container_id and interface: the "evil" text in the type instance stays
    // inside a value.
    EXPECT_EQ(docker.size(), 2u);
    // taskwatch: pid and user without blanks, the name with them.
    std::string name = s.substr(0, 100);
    // The blank after the backslash ends the user field, so user decodes to u, a quote and a
    // backslash. Everything after it is the process name.
    json tw = dims("taskwatch", "1 u\"\\ " + name, "cpu", "uptime");
    EXPECT_EQ(tw["user"], "u\"\\");
    // Three members only: pid, user and process_name, with no injected one.
    EXPECT_EQ(tw.size(), 3u);
  }
}

}  // namespace
