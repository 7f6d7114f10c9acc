// One request, as `tavo-webapi call --modules DIR API METHOD [PARAMS_JSON]`
// runs it, from a program that links nothing but the host library: beside
// tavo-webapi call it shows what of a whole call's time is the loading of
// the libraries that only the HTTP side needs. With --start alone it returns
// at once: what starting a process with the C++ runtime, jsoncpp and the
// host library costs, beside /bin/true.
#include <tavo/webapi_host.h>

#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc == 2 && std::string(argv[1]) == "--start")
        return 0;
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: bench_call MODULES_DIR API METHOD [PARAMS_JSON]" << std::endl;
        return 2;
    }
    TAVO::Request request;
    request.api = argv[2];
    request.method = argv[3];
    TAVO::Answer answer;
    if (argc == 5 && !TAVO::ParseParams(argv[4], request.params, answer)) {
        std::cout << TAVO::EncodeAnswer(answer) << std::endl;
        return 2;
    }
    TAVO::ModuleHost host;
    host.LoadDirectory(argv[1]);
    host.SetLockDir("/run/tavo-webapi");
    answer = host.Call(request);
    std::cout << TAVO::EncodeAnswer(answer) << std::endl;
    return answer.error_code == 0 ? 0 : answer.host_failure() ? 2 : 1;
}
