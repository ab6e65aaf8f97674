#include <rmm_base/yaml_guard.hpp>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>
#include <vector>

namespace rmm_base::yaml {

namespace {

struct Refused {
    std::string why;
};

// Counts events and the expanded size of every node; throws Refused past either bound.
class Guard final : public YAML::EventHandler {
  public:
    explicit Guard(std::size_t max_events) : max_events_(max_events) {}

    void OnDocumentStart(const YAML::Mark&) override { event(); }
    void OnDocumentEnd() override { event(); }
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        event();
        const auto it = sizes_.find(anchor);
        add(it == sizes_.end() ? 1 : it->second);
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string&) override {
        leaf(anchor);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(anchor);
    }
    void OnMapEnd() override { close(); }

  private:
    struct Open {
        YAML::anchor_t anchor;
        std::size_t size;
    };

    void event() {
        if (++events_ > max_events_) throw Refused{"YAML parse does not progress"};
    }
    void add(std::size_t n) {
        std::size_t& into = open_.empty() ? total_ : open_.back().size;
        into += n;
        if (into > kMaxExpandedNodes || total_ > kMaxExpandedNodes)
            throw Refused{"YAML document expands to more than " +
                          std::to_string(kMaxExpandedNodes) + " nodes"};
    }
    void leaf(YAML::anchor_t anchor) {
        event();
        if (anchor != 0) sizes_[anchor] = 1;
        add(1);
    }
    void open(YAML::anchor_t anchor) {
        event();
        open_.push_back({anchor, 1});
    }
    void close() {
        event();
        if (open_.empty()) return;
        const Open done = open_.back();
        open_.pop_back();
        if (done.anchor != 0) sizes_[done.anchor] = done.size;
        add(done.size);
    }

    std::size_t max_events_;
    std::size_t events_ = 0;
    std::size_t total_ = 0;
    std::vector<Open> open_;
    std::map<YAML::anchor_t, std::size_t> sizes_;
};

}  // namespace

tl::expected<void, std::string> check_bounded(std::string_view text) {
    // Every event needs input behind it; a few per byte is far more than any real document.
    Guard guard(4 * text.size() + 64);
    std::istringstream in{std::string(text)};
    try {
        YAML::Parser parser(in);
        while (parser.HandleNextDocument(guard)) {
        }
    } catch (const Refused& r) {
        return tl::unexpected(r.why);
    } catch (const YAML::Exception&) {
        // A syntax error: the load reports it.
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace rmm_base::yaml
