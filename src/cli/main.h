#pragma once

namespace vorn::cli {
// The program: `vornnet start` runs the service, any other command is a one-shot API client.
int main(int argc, char** argv);
}
