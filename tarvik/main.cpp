#include "startup.h"
#include "tarvik/relay.h"
#include "transfer.h"

int main(int argc, char** argv)
{
    static const program_texts texts = {
        "\r\nTARVIK version 1.01C",
        "Terminal client for named-pipe hosts, single-task edition\r\n",
        "Syntax:  TARVIK  pipename\r\n",
        "tarvik",
    };
    receive_rename_rule = rename_rule::last_component;
    start_program(argc, argv, texts, run_relay);
}
