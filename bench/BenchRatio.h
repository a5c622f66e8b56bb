#pragma once
// Collects the real time of every benchmark run and prints, at the end, each
// benchmark's ratio to the baseline named in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                seconds_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints "<name>: <ratio>x the baseline" for every benchmark beside the baseline.
    void printRatios(const std::string& baseline, const char* meaning) const {
        auto base = seconds_.find(baseline);
        if (base == seconds_.end() || base->second <= 0) return;
        for (const auto& [name, t] : seconds_) {
            if (name == baseline) continue;
            std::printf("%s: %.2fx the time of %s (%s)\n", name.c_str(), t / base->second, baseline.c_str(), meaning);
        }
    }

    // Prints the same line for each (benchmark, its own baseline) pair that both ran.
    void printPairRatios(std::initializer_list<std::pair<const char*, const char*>> pairs, const char* meaning) const {
        for (auto [name, baseline] : pairs) {
            auto t = seconds_.find(name), base = seconds_.find(baseline);
            if (t == seconds_.end() || base == seconds_.end() || base->second <= 0) continue;
            std::printf("%s: %.2fx the time of %s (%s)\n", name, t->second / base->second, baseline, meaning);
        }
    }

private:
    std::map<std::string, double> seconds_;
};
