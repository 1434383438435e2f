// quillfen-agent: the per-user background agent.
#include "agent/agent_main.hpp"

int main(int argc, char** argv) { quillfen::agent::agent_main(argc, argv, {}); }
