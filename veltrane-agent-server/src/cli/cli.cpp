#include "veltrane_agent_server/cli/cli.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include <rmm_base/text.hpp>

#include "veltrane_agent_server/build_info.hpp"

namespace veltrane_agent_server::cli {
namespace {

constexpr const char* kAbout = "VelTrane RMM agent \u2014 Linux server variant";

// --config and --log-level, registered on every command so that they are accepted before
// and after any subcommand while `--version` stays a top-level-only flag.
struct GlobalSlot {
    std::string config;
    std::string log_level;
    CLI::Option* config_opt = nullptr;
    CLI::Option* log_level_opt = nullptr;
};

void add_globals(CLI::App& app, GlobalSlot& slot) {
    slot.config_opt =
        app.add_option("--config", slot.config,
                       "Path to config.yaml (default: /etc/opt/veltrane/agent-server/config.yaml)")
            ->type_name("<CONFIG>");
    slot.log_level_opt = app.add_option("--log-level", slot.log_level,
                                        "Override log level (default: info via VELTRANE_LOG env)")
                             ->type_name("<LOG_LEVEL>");
}

// A validator accepting decimal integers of type T (as typed, an optional '+').
template <typename T>
CLI::Validator integer_of(const char* type_name) {
    return CLI::Validator(
        [type_name](std::string& value) -> std::string {
            if (rmm_base::text::parse_int<T>(value, {.allow_plus = true})) return {};
            return "invalid value '" + value + "': expected " + type_name;
        },
        "", type_name);
}

// `help [SUBCOMMAND]...` under `parent`.
CLI::App* add_help_subcommand(CLI::App& parent, std::vector<std::string>& names) {
    CLI::App* help =
        parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", names, "Print help for the subcommand(s)")
        ->type_name("[SUBCOMMAND]...");
    return help;
}

// The help page of `app` with the full command path in its usage line. (CLI11's own
// `help()` would show the page of a parsed subcommand instead.)
std::string help_page(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
        path = p->get_name() + " " + path;
    }
    return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// Resolves `help a b` from `start`: the help page of the named subcommand.
tl::expected<Cli, ParseExit> help_for(CLI::App& start, const std::vector<std::string>& names) {
    CLI::App* target = &start;
    for (const auto& name : names) {
        CLI::App* next = nullptr;
        for (CLI::App* sub : target->get_subcommands({})) {
            if (sub->get_name() == name) next = sub;
        }
        if (next == nullptr) {
            return tl::unexpected(ParseExit{2,
                                            {},
                                            "error: unrecognized subcommand '" + name +
                                                "'\nRun with --help for more information.\n"});
        }
        target = next;
    }
    return tl::unexpected(ParseExit{0, help_page(target), {}});
}

}  // namespace

std::string version_line() {
    return std::string("veltrane-agent-server ") + build_info::kVersion + " (" +
           build_info::kBuildId + ")";
}

tl::expected<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    std::string prog = "veltrane-agent-server";
    if (!args.empty() && !args.front().empty()) {
        const auto slash = args.front().find_last_of('/');
        prog = slash == std::string::npos ? args.front() : args.front().substr(slash + 1);
        if (prog.empty()) prog = "veltrane-agent-server";
    }

    CLI::App app{kAbout, prog};
    // Set before any subcommand is added: subcommands copy the help flag at creation.
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", version_line(), "Print version");
    app.require_subcommand(0, 1);

    std::vector<std::unique_ptr<GlobalSlot>> slots;
    auto globals_for = [&](CLI::App& a) {
        slots.push_back(std::make_unique<GlobalSlot>());
        add_globals(a, *slots.back());
    };
    globals_for(app);

    CLI::App* daemon = app.add_subcommand("daemon", "Run the agent daemon (invoked by systemd)");
    globals_for(*daemon);

    CLI::App* enroll =
        app.add_subcommand("enroll", "One-time enrollment against the VelTrane backend");
    globals_for(*enroll);
    std::string install_token, server, code_fd, enrollment_id;
    CLI::Option* install_token_opt =
        enroll
            ->add_option("--install-token,--code", install_token,
                         "Per-tenant install token (32-char base32). Alias: --code (transitional)")
            ->type_name("<INSTALL_TOKEN>");
    enroll->add_option("--server", server)->type_name("<SERVER>")->required();
    CLI::Option* code_fd_opt =
        enroll
            ->add_option(
                "--code-fd", code_fd,
                "Read install token from a file descriptor (preferred over --install-token)")
            ->type_name("<CODE_FD>")
            ->check(integer_of<std::int32_t>("i32"));
    CLI::Option* enrollment_id_opt =
        enroll
            ->add_option("--enrollment-id", enrollment_id,
                         "Resume a previously-submitted enrollment by ID (skips consume-code POST, "
                         "polls status + finalizes when approved)")
            ->type_name("<ENROLLMENT_ID>");

    CLI::App* diagnostic = app.add_subcommand(
        "diagnostic",
        "Generate a diagnostic bundle (tar.gz in /var/opt/veltrane/agent-server/diagnostics/)");
    globals_for(*diagnostic);
    std::string upload_url, output_dir, journal_lines = "10000", bundle_id;
    CLI::Option* upload_url_opt =
        diagnostic
            ->add_option("--upload-url", upload_url,
                         "Presigned PUT URL. Omit to skip upload (bundle is written locally only)")
            ->type_name("<UPLOAD_URL>");
    CLI::Option* output_dir_opt = diagnostic
                                      ->add_option("--output-dir", output_dir,
                                                   "Override the output directory (default: "
                                                   "/var/opt/veltrane/agent-server/diagnostics/)")
                                      ->type_name("<OUTPUT_DIR>");
    diagnostic
        ->add_option("--journal-lines", journal_lines,
                     "Override `include_journal_lines` (default 10000, capped at 100000)")
        ->type_name("<JOURNAL_LINES>")
        ->default_str("10000")
        ->check(integer_of<std::uint32_t>("u32"));
    CLI::Option* bundle_id_opt =
        diagnostic
            ->add_option("--bundle-id", bundle_id,
                         "Tag the bundle with a custom id (appears in the filename)")
            ->type_name("<BUNDLE_ID>");

    CLI::App* status = app.add_subcommand(
        "status", "Print basic liveness + version info; exits 0 if local state is consistent");
    globals_for(*status);
    CLI::App* version = app.add_subcommand("version", "Print full version and build info");
    globals_for(*version);

    CLI::App* fim = app.add_subcommand("fim", "File-integrity monitoring (FIM) maintenance");
    globals_for(*fim);
    fim->require_subcommand(0, 1);
    CLI::App* accept_baseline = fim->add_subcommand(
        "accept-baseline",
        "Re-establish the known-good baseline from the CURRENT on-disk contents of every watched "
        "path \u2014 run after a legitimate change (e.g. a package upgrade). This is the only "
        "sanctioned way to accept drift as the new known-good; it is a local root action and is "
        "never reachable over the control bus (audit H3)");
    globals_for(*accept_baseline);
    std::vector<std::string> fim_help_names;
    CLI::App* fim_help = add_help_subcommand(*fim, fim_help_names);

    std::vector<std::string> help_names;
    CLI::App* help = add_help_subcommand(app, help_names);

    // Without any argument: the help page on standard error, a usage error.
    if (args.size() <= 1) return tl::unexpected(ParseExit{2, {}, help_page(&app)});

    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::reverse(rest.begin(), rest.end());  // CLI11 consumes a reversed vector
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return tl::unexpected(ParseExit{code == 0 ? 0 : 2, out.str(), err.str()});
    }

    if (help->parsed()) return help_for(app, help_names);
    if (fim_help->parsed()) return help_for(*fim, fim_help_names);

    Cli cli{DaemonCommand{}, std::nullopt, std::nullopt};
    // The value given last (the deepest command that saw the option) wins.
    for (const auto& slot : slots) {
        if (slot->config_opt->count() > 0) cli.config = slot->config;
        if (slot->log_level_opt->count() > 0) cli.log_level = slot->log_level;
    }

    if (daemon->parsed()) {
        cli.command = DaemonCommand{};
    } else if (enroll->parsed()) {
        EnrollCommand c;
        if (install_token_opt->count() > 0) c.args.install_token = install_token;
        c.args.server = server;
        if (code_fd_opt->count() > 0) {
            c.args.code_fd = rmm_base::text::parse_int<std::int32_t>(code_fd, {.allow_plus = true});
        }
        if (enrollment_id_opt->count() > 0) c.args.enrollment_id = enrollment_id;
        cli.command = std::move(c);
    } else if (diagnostic->parsed()) {
        DiagnosticCommand c;
        if (upload_url_opt->count() > 0) c.args.upload_url = upload_url;
        if (output_dir_opt->count() > 0) c.args.output_dir = std::filesystem::path(output_dir);
        c.args.journal_lines =
            rmm_base::text::parse_int<std::uint32_t>(journal_lines, {.allow_plus = true})
                .value_or(10000);
        if (bundle_id_opt->count() > 0) c.args.bundle_id = bundle_id;
        cli.command = std::move(c);
    } else if (status->parsed()) {
        cli.command = StatusCommand{};
    } else if (version->parsed()) {
        cli.command = VersionCommand{};
    } else if (fim->parsed()) {
        if (!accept_baseline->parsed()) return tl::unexpected(ParseExit{2, {}, help_page(fim)});
        cli.command = FimSubcommand{FimCommand::AcceptBaseline};
    } else {
        // Options but no subcommand: the help page on standard error, a usage error.
        return tl::unexpected(ParseExit{2, {}, help_page(&app)});
    }
    return cli;
}

}  // namespace veltrane_agent_server::cli
