// The client of bench/many_opened: the answers of a viewer that has opened thousands of archives
// against those of one that has opened a few, over one kept-alive connection each
// (http_client.hpp).
// Usage:
//   bench-many_opened open <api> <count>
//     opens LOG0000001 to the count-th archive: its result and a page of a section's log.
//   bench-many_opened measure <few api> <many api> <rounds> <per round>
//     the results list (its first page), the result of LOG0000001 and a page of one of its
//     section logs, asked of both viewers alternately (each round in turn first), <per round>
//     times each; the p50 of each answer of each viewer and their ratio (many / few). The last
//     line gives the answer whose ratio is highest.
// <api> is a viewer's "http://host:port/private/v1/standalone". Any bad status, closed
// connection or timeout ends the run with a message and exit status 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "result_answer.hpp"

namespace {

using namespace bench::http_client;
using bench::section_log_path;

constexpr double kGoal = 1.2;

std::string result_id(long number) {
    char id[32];
    std::snprintf(id, sizeof id, "LOG%07ld", number);
    return id;
}

int open(const std::string& api, long count) {
    Client client(parse_url(api));
    const std::string base = client.url().path + "/results/";
    const auto start = Clock::now();
    for (long n = 1; n <= count; ++n) {
        const std::string result = base + result_id(n);
        client.get(result);
        client.get(section_log_path(result, client.body()));
    }
    std::printf("%ld archives opened in %.1f s\n", count, ms_since(start) / 1e3);
    return 0;
}

// The answers timed, in the order of a round.
struct Answer {
    const char* name;
    std::string few_path, many_path;
    std::vector<double> few, many;
};

int measure(const std::string& few_api, const std::string& many_api, int rounds, int per_round) {
    Client few(parse_url(few_api));
    Client many(parse_url(many_api));
    std::vector<Answer> answers;
    answers.push_back({"results list", few.url().path + "/results?offset=0&limit=10",
                       many.url().path + "/results?offset=0&limit=10", {}, {}});
    const std::string first = "/results/" + result_id(1);
    answers.push_back({"result", few.url().path + first, many.url().path + first, {}, {}});
    few.get(answers[1].few_path);
    many.get(answers[1].many_path);
    answers.push_back({"section log", section_log_path(answers[1].few_path, few.body()),
                       section_log_path(answers[1].many_path, many.body()), {}, {}});

    auto round_of = [&](Client& client, bool is_many) {
        for (int i = 0; i < per_round; ++i) {
            for (Answer& answer : answers) {
                const auto t0 = Clock::now();
                client.get(is_many ? answer.many_path : answer.few_path);
                (is_many ? answer.many : answer.few).push_back(ms_since(t0));
            }
        }
    };
    for (int round = 0; round < rounds; ++round) {
        round_of(round % 2 ? many : few, round % 2 == 1);
        round_of(round % 2 ? few : many, round % 2 == 0);
    }

    const Answer* worst = nullptr;
    double worst_ratio = 0;
    for (const Answer& answer : answers) {
        const double f = percentile(answer.few, 50), m = percentile(answer.many, 50);
        std::printf("%-12s p50 after many opened %.3f ms, after few %.3f ms, ratio %.2f; p99 %.3f and %.3f ms\n",
                    answer.name, m, f, m / f, percentile(answer.many, 99), percentile(answer.few, 99));
        if (!worst || m / f > worst_ratio) {
            worst = &answer;
            worst_ratio = m / f;
        }
    }
    std::printf("highest ratio: %s\n", worst->name);
    std::printf("many_opened: ours %.3f ms, anchor %.3f ms, ratio %.2f (goal %.1f)\n",
                percentile(worst->many, 50), percentile(worst->few, 50), worst_ratio, kGoal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "open") return open(args[1], std::stol(args[2]));
    if (args.size() == 5 && args[0] == "measure") {
        return measure(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
    }
    std::cerr << "usage: bench-many_opened open <api> <count>\n"
                 "       bench-many_opened measure <few api> <many api> <rounds> <per round>\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "many_opened: " << e.what() << "\n";
    return 1;
}
