#include "tarvik2/relay.h"
#include "startup.h"
#include "transfer.h"

int main(int argc, char** argv)
{
    static const program_texts texts = {
        "\r\nTARVIK2 version 1.00C",
        "Terminal client for named-pipe hosts, two-thread edition\r\n",
        "Syntax:  TARVIK2  pipename\r\n",
        "tarvik2",
    };
    receive_rename_rule = rename_rule::first_character;
    start_program(argc, argv, texts, run_relay);
}
