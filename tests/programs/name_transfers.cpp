#include "name_transfers.h"

#include "shown_texts.h"

#include "host/transcript.h"

#include <gtest/gtest.h>

namespace program_tests {

using test_support::refusal;
using tarvik_host::show_bytes;
using tarvik_host::transfer_end;

tarvik_host::transfer_report push_named(tarvik_host::host_session& host, const std::string& name,
                                        const std::string& data)
{
    tarvik_host::push_options push;
    push.name = name;
    push.data = data;
    return tarvik_host::push_file(host, push);
}

tarvik_host::pull_report pull_named(tarvik_host::host_session& host, const std::string& name)
{
    tarvik_host::pull_options pull;
    pull.name = name;
    return tarvik_host::pull_file(host, pull);
}

void refused_names::run(tarvik_host::host_session& host)
{
    for (const std::string& name : pulled)
        pulls.push_back(pull_named(host, name));
    for (const std::string& name : pushed)
        pushes.push_back(push_named(host, name, push_data));
}

void refused_names::expect_refused(const std::string& output) const
{
    ASSERT_EQ(pulls.size(), pulled.size());
    ASSERT_EQ(pushes.size(), pushed.size());
    for (std::size_t i = 0; i < pulled.size(); ++i) {
        SCOPED_TRACE("pulled " + show_bytes(pulled[i]));
        EXPECT_EQ(pulls[i].end, transfer_end::client_cancelled) << describe(pulls[i]);
        EXPECT_EQ(pulls[i].data, "");
        EXPECT_NE(output.find(refusal(pulled[i])), std::string::npos) << show_bytes(output);
    }
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        SCOPED_TRACE("pushed " + show_bytes(pushed[i]));
        EXPECT_EQ(pushes[i].end, transfer_end::client_cancelled) << describe(pushes[i]);
        EXPECT_NE(output.find(refusal(pushed[i])), std::string::npos) << show_bytes(output);
    }
}

}  // namespace program_tests
