// The security posture on fixture roots: antivirus detection, scanner log tails, crypttab
// and LUKS header dumps, the SELinux mode, AppArmor counts and the assembled record.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fake_commands.hpp"
#include "rmm_platform_linux/security/posture.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"
#include "test_support.hpp"

namespace {

namespace pl = rmm_platform_linux;
namespace sec = rmm_platform_linux::security;
using pl::records::ApparmorStatus;
using pl::records::SelinuxStatus;
using pl::testing::FakeCommands;
using pl::testing::TempTree;

pl::HostContext context(const TempTree& tree, const std::shared_ptr<FakeCommands>& commands) {
    pl::HostContext ctx;
    ctx.root = pl::HostRoot(tree.root());
    ctx.commands = commands;
    return ctx;
}

// A firewall runner that can start nothing (no firewall front end present).
class NoFirewall final : public sec::firewall::FirewallRunner {
  public:
    tl::expected<sec::firewall::FirewallCommandOutput, std::string> run(
        const sec::firewall::FirewallCommand&) override {
        return tl::unexpected(std::string("No such file or directory (os error 2)"));
    }
};

TEST(AntivirusDetection, ProductsOnFixtureRoots) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // host paths created under the root
        std::vector<std::pair<std::string, std::string>> replies;  // command line, stdout
        std::optional<std::string> search_path;
        std::optional<std::string> product;
        bool enabled;
        bool up_to_date;
        std::optional<bool> real_time;
        std::optional<std::string> engine;
    };
    const Case cases[] = {
        // The daemon's unit file is there but no unit is active (systemctl cannot even start).
        {"clamav stopped",
         {"/lib/systemd/system/clamav-daemon.service"},
         {},
         std::nullopt,
         "ClamAV",
         false,
         false,
         false,
         std::nullopt},
        {"clamav running",
         {"/usr/bin/clamd"},
         {{"systemctl is-active clamav-daemon.service", "active\n"},
          {"systemctl is-active clamav-freshclam.service", "active\n"},
          {"clamd --version", "ClamAV 1.0.3/27120/Mon Dec 14 08:21:43 2026\n"}},
         std::nullopt,
         "ClamAV",
         true,
         true,
         false,
         "ClamAV 1.0.3"},
        // Anything but exactly "active" is not active.
        {"clamav activating",
         {"/etc/systemd/system/clamav-daemon.service"},
         {{"systemctl is-active clamav-daemon.service", "activating\n"},
          {"systemctl is-active clamav-freshclam.service", "active (running)\n"},
          {"clamd --version", "  \n"}},
         std::nullopt,
         "ClamAV",
         false,
         false,
         false,
         std::nullopt},
        {"clamav before eset",
         {"/usr/bin/clamd", "/opt/eset/esets/sbin/esets_daemon"},
         {{"systemctl is-active esets.service", "active\n"}},
         std::nullopt,
         "ClamAV",
         false,
         false,
         false,
         std::nullopt},
        {"eset",
         {"/opt/eset/esets/bin/esets_scan"},
         {{"systemctl is-active esets.service", "active\n"}},
         std::nullopt,
         "ESET File Security",
         true,
         false,
         true,
         std::nullopt},
        {"bitdefender on the search path",
         {"/opt/bd/bin/bdscan"},
         {{"systemctl is-active bdsecd.service", "active\n"}},
         std::string("::relative/dir:/opt/bd/bin"),
         "BitDefender",
         true,
         false,
         true,
         std::nullopt},
        // Empty and relative elements are skipped; a directory named bdscan is no program.
        {"bdscan only where the search path does not count",
         {"/relative/dir/bdscan", "/opt/bd/bdscan/keep"},
         {},
         std::string(":relative/dir:/opt/bd"),
         std::nullopt,
         false,
         false,
         std::nullopt,
         std::nullopt},
        {"bitdefender fixed path without PATH",
         {"/opt/bitdefender/bin/bdscan"},
         {},
         std::nullopt,
         "BitDefender",
         false,
         false,
         false,
         std::nullopt},
        {"sophos new agent only",
         {"/opt/sophos-spl/bin/wdctl"},
         {},
         std::nullopt,
         "Sophos Anti-Virus",
         false,
         false,
         false,
         std::nullopt},
        {"nothing", {}, {}, std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        for (const auto& f : c.files) tree.write(f, "");
        auto commands = std::make_shared<FakeCommands>();
        for (const auto& [line, out] : c.replies) commands->on(line, out);
        auto ctx = context(tree, commands);
        ctx.search_path = c.search_path;  // the agent's PATH, as the wiring hands it in
        auto av = sec::av::detect_av(ctx);
        EXPECT_EQ(av.installed, c.product.has_value());
        EXPECT_EQ(av.product_name, c.product);
        EXPECT_EQ(av.enabled, c.enabled);
        EXPECT_EQ(av.up_to_date, c.up_to_date);
        EXPECT_EQ(av.real_time_protection, c.real_time);
        EXPECT_EQ(av.engine_version, c.engine);
        EXPECT_FALSE(av.signature_age_days);
        EXPECT_FALSE(av.last_scan_time);
    }
}

TEST(AntivirusDetection, SophosStatusProgramAndProbeFailures) {
    TempTree tree;
    tree.write("/opt/sophos-av/bin/savdstatus", "");
    const std::string savd = tree.path("/opt/sophos-av/bin/savdstatus").string();
    // Its output decides; its exit status does not.
    auto commands = std::make_shared<FakeCommands>();
    commands->on(savd, "Sophos Anti-Virus is running\n", 3);
    auto av = sec::av::detect_av(context(tree, commands), std::nullopt);
    EXPECT_EQ(av.product_name, "Sophos Anti-Virus");
    EXPECT_TRUE(av.enabled);
    EXPECT_EQ(av.real_time_protection, true);

    // A probe killed at the deadline is a negative answer.
    commands = std::make_shared<FakeCommands>();
    commands->timeout(savd);
    EXPECT_FALSE(sec::av::detect_av(context(tree, commands), std::nullopt).enabled);
    commands = std::make_shared<FakeCommands>();
    commands->timeout("systemctl is-active unit.service");
    EXPECT_FALSE(sec::av::systemctl_is_active(context(tree, commands), "unit.service"));
    commands->on("systemctl is-active unit.service", "active\n", 3);
    EXPECT_FALSE(sec::av::systemctl_is_active(context(tree, commands), "unit.service"));
    commands->on("systemctl is-active unit.service", " active \n", 0);
    EXPECT_TRUE(sec::av::systemctl_is_active(context(tree, commands), "unit.service"));
    // The probes run with the agent's own environment (no forced locale).
    for (const auto& env : commands->envs()) EXPECT_TRUE(env.empty());
}

TEST(AntivirusDetection, LastScanFromTheLogs) {
    struct Case {
        const char* log;
        std::optional<std::string> time;
    };
    const Case cases[] = {
        {"Mon Dec 14 08:00:00 2026 -> Scanned files: 10\nMon Dec 14 09:00:00 2026 -> ----------- "
         "SCAN SUMMARY -----------\nMon Dec 14 09:00:05 2026 -> Scanned files: 12\nother\n",
         "Mon Dec 14 09:00:05 2026"},
        {"  --- END Scan ---  \r\nnoise\n", "--- END Scan ---"},
        {"Scanned files 3\nnothing here\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sec::av::parse_last_scan_timestamp(c.log), c.time) << c.log;

    // The first log (in order) that yields a time gives it; an unreadable one is skipped.
    TempTree tree;
    tree.write("/usr/bin/clamd", "");
    tree.mkdir("/var/log/clamav/clamav.log");  // a directory: opens, but cannot be read
    tree.write("/var/log/clamav/freshclam.log", "no scan here\n");
    tree.write("/var/log/clamav/clamscan.log", "T3 -> Scanned files: 1\n");
    auto av = sec::av::detect_av(context(tree, std::make_shared<FakeCommands>()), std::nullopt);
    EXPECT_EQ(av.last_scan_time, "T3");
    tree.write("/var/log/clamav/freshclam.log", "T2 -> END Scan\n");
    av = sec::av::detect_av(context(tree, std::make_shared<FakeCommands>()), std::nullopt);
    EXPECT_EQ(av.last_scan_time, "T2");
}

TEST(AntivirusDetection, LogTailKeepsTheLast65536Bytes) {
    // A scan line first, then filler lines: the file is read whole at exactly 65,536 bytes;
    // one byte more and the (now partial) first line is dropped.
    for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
        SCOPED_TRACE(size);
        std::string text = "T0 -> Scanned files: 1\n";
        while (text.size() + 64 <= size) text += std::string(63, 'x') + "\n";
        text += std::string(size - text.size() - 1, 'y') + "\n";
        ASSERT_EQ(text.size(), size);
        TempTree tree;
        auto path = tree.write("/var/log/clamav/clamav.log", text);
        auto tail = sec::av::read_log_tail(path);
        ASSERT_TRUE(tail);
        if (size == 65'536) {
            EXPECT_EQ(*tail, text);
            EXPECT_EQ(sec::av::parse_last_scan_timestamp(*tail), "T0");
        } else {
            EXPECT_EQ(*tail, text.substr(text.find('\n') + 1));
            EXPECT_FALSE(sec::av::parse_last_scan_timestamp(*tail));
        }
    }
    EXPECT_FALSE(sec::av::read_log_tail("/nonexistent/clamav.log"));
}

TEST(DiskEncryption, CrypttabLines) {
    TempTree tree;
    auto path = tree.write("/etc/crypttab",
                           "# <target> <source> <key> <options>\n"
                           "\n"
                           "   lonely\n"
                           "\tcryptroot  /dev/sda2  none  luks,discard\r\n"
                           "  # indented comment\n"
                           "cryptswap UUID=1234-abcd /dev/urandom swap\n");
    auto devices = sec::luks::parse_crypttab(path);
    ASSERT_TRUE(devices) << devices.error().to_string();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].mapper_name, "cryptroot");
    EXPECT_EQ((*devices)[0].source_device, "/dev/sda2");
    EXPECT_FALSE((*devices)[0].active);
    EXPECT_FALSE((*devices)[0].cipher);
    EXPECT_EQ((*devices)[1].source_device, "UUID=1234-abcd");

    auto none = sec::luks::parse_crypttab(tree.path("/etc/no-crypttab"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    tree.write("/etc/crypttab", "bad \xff\xfe /dev/sdb1\n");
    auto bad = sec::luks::parse_crypttab(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), rmm_common::error::RmmErrorKind::Io);
}

TEST(DiskEncryption, HeaderDumps) {
    const std::string luks1 =
        "LUKS header information for /dev/loop0\n\n"
        "Version:       \t1\n"
        "Cipher name:   \taes\n"
        "Cipher mode:   \txts-plain64\n"
        "Hash spec:     \tsha256\n"
        "Payload offset:\t4096\n"
        "MK bits:       \t512\n";
    auto h = sec::luks::parse_luks_dump(luks1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cipher, "aes-xts-plain64");
    EXPECT_EQ(h->key_size_bits, 512u);
    EXPECT_EQ(h->version, 1u);

    // A cipher name that already holds "-" keeps it; the mode line is ignored.
    h = sec::luks::parse_luks_dump(
        "Version: +1\nCipher name: serpent-cbc\nCipher mode: essiv:sha256\nMK bits: 256\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cipher, "serpent-cbc");
    EXPECT_EQ(h->version, 1u);

    // LUKS2: a version, but no cipher name and no master-key size: nothing at all.
    EXPECT_FALSE(sec::luks::parse_luks_dump(
        "LUKS header information\nVersion:       \t2\nEpoch:         \t3\n"
        "Data segments:\n  0: crypt\n\tcipher: aes-xts-plain64\n"
        "Keyslots:\n  0: luks2\n\tKey:        512 bits\n"));
    // A bad number anywhere leaves all three out.
    EXPECT_FALSE(sec::luks::parse_luks_dump(luks1 + "MK bits: many\n"));
}

TEST(DiskEncryption, DeviceState) {
    TempTree tree;
    tree.write("/dev/mapper/open", "");
    const std::string dump =
        "Version: 1\nCipher name: aes\nCipher mode: cbc-essiv:sha256\n"
        "MK bits: 256\n";
    struct Case {
        const char* name;
        std::string mapper;
        std::string source;
        std::optional<int> dmsetup_exit;  // none: cannot start
        bool dmsetup_timeout;
        bool active;
        bool examined;
    };
    const Case cases[] = {
        {"no mapper node", "closed", "/dev/sdb1", 0, false, false, true},
        {"open", "open", "/dev/sdb1", 0, false, true, true},
        {"mapper says no", "open", "/dev/sdb1", 1, false, false, true},
        {"no dmsetup", "open", "/dev/sdb1", std::nullopt, false, true, true},
        {"dmsetup never answers", "open", "/dev/sdb1", std::nullopt, true, false, true},
        {"source by UUID", "open", "UUID=77aa", 0, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto commands = std::make_shared<FakeCommands>();
        if (c.dmsetup_exit) commands->on("dmsetup info " + c.mapper, "", *c.dmsetup_exit);
        if (c.dmsetup_timeout) commands->timeout("dmsetup info " + c.mapper);
        commands->on("cryptsetup luksDump " + c.source, dump);
        sec::LuksDeviceInfo d;
        d.mapper_name = c.mapper;
        d.source_device = c.source;
        sec::luks::enrich_device(context(tree, commands), d);
        EXPECT_EQ(d.active, c.active);
        EXPECT_EQ(d.cipher.has_value(), c.examined);
        if (c.examined) {
            EXPECT_EQ(d.cipher, "aes-cbc-essiv:sha256");
            EXPECT_EQ(d.key_size_bits, 256u);
            EXPECT_EQ(d.version, 1u);
        }
        const auto calls = commands->calls();
        const bool asked_mapper =
            std::find(calls.begin(), calls.end(), "dmsetup info " + c.mapper) != calls.end();
        EXPECT_EQ(asked_mapper, c.mapper == "open");
    }
}

TEST(SelinuxProbe, States) {
    struct Case {
        const char* name;
        bool tools;
        std::optional<std::pair<std::string, int>> reply;
        bool timeout;
        SelinuxStatus status;
    };
    const Case cases[] = {
        {"no tools", false, std::pair<std::string, int>{"Enforcing\n", 0}, false,
         SelinuxStatus::Absent},
        {"enforcing", true, std::pair<std::string, int>{"Enforcing\n", 0}, false,
         SelinuxStatus::Enforcing},
        {"permissive", true, std::pair<std::string, int>{"  PERMISSIVE", 0}, false,
         SelinuxStatus::Permissive},
        {"disabled", true, std::pair<std::string, int>{"Disabled\n", 0}, false,
         SelinuxStatus::Disabled},
        {"failing getenforce", true, std::pair<std::string, int>{"Enforcing\n", 1}, false,
         SelinuxStatus::Absent},
        {"unknown text", true, std::pair<std::string, int>{"maybe\n", 0}, false,
         SelinuxStatus::Absent},
        {"cannot start", true, std::nullopt, false, SelinuxStatus::Absent},
        {"never answers", true, std::nullopt, true, SelinuxStatus::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        if (c.tools) tree.write("/sbin/getenforce", "");
        auto commands = std::make_shared<FakeCommands>();
        if (c.reply) commands->on("getenforce", c.reply->first, c.reply->second);
        if (c.timeout) commands->timeout("getenforce");
        EXPECT_EQ(sec::selinux::detect_status(context(tree, commands)), c.status);
        if (!c.tools) {
            EXPECT_TRUE(commands->calls().empty());
        }
    }
}

TEST(AppArmorProbe, StatusJsonForms) {
    namespace aa = sec::apparmor;
    struct Case {
        const char* text;
        std::optional<std::array<std::uint32_t, 3>> counts;  // total, enforced, complaining
        ApparmorStatus status;
    };
    const Case cases[] = {
        {R"({"version":"2","profiles":{"a":"enforce","b":"enforce","c":"complain","d":"kill"}})",
         std::array<std::uint32_t, 3>{4, 2, 1}, ApparmorStatus::Complain},
        {R"({"profiles":[{"name":"a","status":"enforce"},{"name":"b","status":"unconfined"},)"
         R"("plain",{"status":7}]})",
         std::array<std::uint32_t, 3>{4, 1, 0}, ApparmorStatus::Enforcing},
        {R"({"profiles":{"a":"unconfined"}})", std::array<std::uint32_t, 3>{1, 0, 0},
         ApparmorStatus::Loaded},
        {R"({"profiles":{}})", std::array<std::uint32_t, 3>{0, 0, 0}, ApparmorStatus::Absent},
        {R"({"version":"2","processes":{}})", std::nullopt, ApparmorStatus::Absent},
        {R"({"profiles":"none"})", std::nullopt, ApparmorStatus::Absent},
        {R"([{"profiles":{}}])", std::nullopt, ApparmorStatus::Absent},
        {"", std::nullopt, ApparmorStatus::Absent},
        {R"({"profiles":{"a":"enforce"})", std::nullopt, ApparmorStatus::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto info = aa::parse_aa_status_json(c.text);
        ASSERT_EQ(info.has_value(), c.counts.has_value());
        if (!info) continue;
        EXPECT_EQ(info->total, (*c.counts)[0]);
        EXPECT_EQ(info->enforced, (*c.counts)[1]);
        EXPECT_EQ(info->complaining, (*c.counts)[2]);
        EXPECT_EQ(info->status, c.status);
    }
}

TEST(AppArmorProbe, CommandThenKernelCounters) {
    namespace aa = sec::apparmor;
    TempTree tree;
    auto commands = std::make_shared<FakeCommands>();
    // No module: absent, nothing run.
    auto info = aa::detect_apparmor(context(tree, commands));
    EXPECT_EQ(info.status, ApparmorStatus::Absent);
    EXPECT_TRUE(commands->calls().empty());

    tree.mkdir("/sys/module/apparmor");
    tree.write("/sys/kernel/security/apparmor/profiles_enforced", "12\n");
    // aa-status printing nothing (as it does on a kernel without the module's files): the
    // counters; the missing complain file counts as 0.
    commands->on("aa-status --json", "");
    info = aa::detect_apparmor(context(tree, commands));
    EXPECT_EQ(info.total, 12u);
    EXPECT_EQ(info.enforced, 12u);
    EXPECT_EQ(info.complaining, 0u);
    EXPECT_EQ(info.status, ApparmorStatus::Enforcing);

    commands->on("aa-status --json", R"({"profiles":{"x":"complain"}})");
    info = aa::detect_apparmor(context(tree, commands));
    EXPECT_EQ(info.total, 1u);
    EXPECT_EQ(info.status, ApparmorStatus::Complain);

    commands->on("aa-status --json", R"({"profiles":{"x":"complain"}})", 4);
    tree.write("/sys/kernel/security/apparmor/profiles_complain", "bad");
    EXPECT_EQ(aa::detect_apparmor(context(tree, commands)).status, ApparmorStatus::Enforcing);
    commands->timeout("aa-status --json");
    EXPECT_EQ(aa::detect_apparmor(context(tree, commands)).total, 12u);
}

TEST(SecurityPosture, CollectedRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> crypttab;
        bool second_open;
        const char* encryption;  // JSON
        const char* luks;        // JSON of linux_extras.luks_devices, or "absent"
    };
    const Case cases[] = {
        {"no crypttab", std::nullopt, false,
         R"({"enabled":false,"encrypted_volumes":[],"method":null})", "[]"},
        {"second device open", "data /dev/sdb1 none luks\nbackup /dev/sdc1\n", true,
         R"({"enabled":true,"encrypted_volumes":["data","backup"],"method":"luks"})",
         R"([{"active":false,"cipher":null,"key_size_bits":null,"mapper_name":"data","source_device":"/dev/sdb1","version":null},)"
         R"({"active":true,"cipher":null,"key_size_bits":null,"mapper_name":"backup","source_device":"/dev/sdc1","version":null}])"},
        {"both closed", "data /dev/sdb1\nbackup /dev/sdc1\n", false,
         R"({"enabled":false,"encrypted_volumes":["data","backup"],"method":"luks"})", nullptr},
        {"unreadable crypttab", "data \xff /dev/sdb1\n", false,
         R"({"enabled":false,"encrypted_volumes":[],"method":null})", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.write("/lib/systemd/system/clamav-daemon.service", "");
        tree.write("/sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
        if (c.crypttab) tree.write("/etc/crypttab", *c.crypttab);
        auto commands = std::make_shared<FakeCommands>();
        if (c.second_open) {
            tree.write("/dev/mapper/backup", "");
            commands->on("dmsetup info backup", "Name: backup\nState: ACTIVE\n");
        }
        sec::LinuxSecurityCollector collector(context(tree, commands),
                                              std::make_shared<NoFirewall>());
        auto state = collector.collect_state();
        ASSERT_TRUE(state);
        nlohmann::json j = *state;
        EXPECT_EQ(j["antivirus"]["product_name"], "ClamAV");
        EXPECT_EQ(j["antivirus"]["enabled"], false);
        EXPECT_EQ(j["firewall"]["product_name"], "none");
        EXPECT_EQ(j["encryption"], nlohmann::json::parse(c.encryption));
        EXPECT_TRUE(j.contains("os_license"));
        EXPECT_TRUE(j["os_license"].is_null());
        ASSERT_TRUE(j.contains("linux_extras"));
        const auto& x = j["linux_extras"];
        EXPECT_EQ(x["apparmor_status"], "absent");
        EXPECT_EQ(x["selinux_status"], "absent");
        EXPECT_EQ(x["cgroup_v2_enabled"], true);
        if (c.luks && std::string(c.luks) == "absent") {
            EXPECT_FALSE(x.contains("luks_devices"));
        } else if (c.luks) {
            EXPECT_EQ(x["luks_devices"], nlohmann::json::parse(c.luks));
        }
    }
}

}  // namespace
