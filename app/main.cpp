// Velotra Quillmar: controller with its built-in agent.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("Velotra Quillmar 0.1\n");
            return 0;
        }
    }
    std::printf("Velotra Quillmar 0.1: the agent and the controller are not available yet.\n");
    return 0;
}
