// What the bundle's redaction oracles share: where the generators' choices come from (a fixed
// seed, or a fuzzer's bytes) and the marker secrets they write. The oracle of pipeline texts is
// redaction_oracle_pipeline.hpp, that of the agent's own files redaction_oracle_own_files.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace redaction_oracle {

// --- choices ----------------------------------------------------------------------------------

// Where the generators' choices come from.
class Choices {
  public:
    virtual ~Choices() = default;
    // A number below `n` (n > 0).
    virtual std::size_t below(std::size_t n) = 0;
    bool one_in(std::size_t n) { return below(n) == 0; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
};

// A fixed seed: the same cases on every run.
class Seeded final : public Choices {
  public:
    explicit Seeded(std::uint64_t seed) : rng_(seed) {}
    std::size_t below(std::size_t n) override {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

  private:
    std::mt19937_64 rng_;
};

// A fuzzer's bytes, one or two a choice; zeros once they are used up.
class FromBytes final : public Choices {
  public:
    FromBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t below(std::size_t n) override {
        std::size_t v = next();
        if (n > 256) v = v * 256 + next();
        return v % n;
    }

  private:
    std::size_t next() { return at_ < size_ ? data_[at_++] : 0; }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Marker secrets: "mk<n>q", none a part of another.
class Markers {
  public:
    std::string make() {
        std::string m = "mk" + std::to_string(next_++) + "q";
        all_.push_back(m);
        return m;
    }
    // A secret that is its own marker (a seed, a token).
    const std::string& add(std::string secret) {
        all_.push_back(std::move(secret));
        return all_.back();
    }
    const std::vector<std::string>& all() const { return all_; }

  private:
    std::size_t next_ = 0;
    std::vector<std::string> all_;
};

}  // namespace redaction_oracle
