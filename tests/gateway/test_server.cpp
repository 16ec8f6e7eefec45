// The gateway's HTTP server on a port of its own, in front of the navigation and vision stand-ins,
// for peers written in other languages. The vision manager's GetImage answers an image whose
// encoded message has the size given as the first argument (default: its plausible small one).
// Prints "PORT <n>" once it listens and runs until its standard input closes.

#include "gateway/support.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    zuv::gateway::test::Gateway gateway;
    if (argc > 1) {
        zuv::standins::Script image;
        image.reply = zuv::standins::image_of_encoded_size(std::strtoull(argv[1], nullptr, 10));
        gateway.vision().script("GetImage", image);
    }
    std::printf("PORT %u\n", gateway.address().port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
