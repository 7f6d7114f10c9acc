// VPN passthrough: per-interface PPTP, IPsec and L2TP passthrough switches.
//
// The host calls one entry function per request; it builds a handler on its
// stack, the handler answers the request through exactly one SetSuccess or
// SetError, and dies with the call. Nothing is kept between requests.
#ifndef TAVO_CORE_SECURITY_VPNPASSTHROUGH_H
#define TAVO_CORE_SECURITY_VPNPASSTHROUGH_H

#include <tavo/webapi.h>

#include <json/value.h>

#include <string>

// Error codes the module answers.
enum VPNPassthroughError {
    kErrRequiredParam = 114, // a required parameter is missing or ill-typed
    kErrNoSuchInterface = 4311,
    kErrUnset = 5900, // initial value; never answered
    kErrInternal = 5901,
    kErrRestoreFailed = 5902, // rename failed and the restoring script run failed too
    kErrUnsupported = 5903,   // no VPN passthrough on this device as it stands
};

class VPNPassthroughHandler {
public:
    VPNPassthroughHandler(TAVO::APIRequest *request, TAVO::APIResponse *response);
    ~VPNPassthroughHandler();

    VPNPassthroughHandler(const VPNPassthroughHandler &) = delete;
    VPNPassthroughHandler &operator=(const VPNPassthroughHandler &) = delete;

    // Each check answers 0, or -1 after it stored the code and (see below)
    // answered the request itself.
    int SupportVPNPassthrough(bool report_error); // answers only when report_error
    int InterfaceCheck();
    int EnableCheck();

    bool Dump2TmpConf(char const *conf_path, char const *tmp_path);

    void StatusGet();
    void ConfGet();
    void ConfSet();

    TAVO::APIRequest *request;   // the host's; never owned
    TAVO::APIResponse *response; // the host's; never owned
    int error_code;
    Json::Value result;
    std::string adapter;
    bool pptp_enable;
    bool ipsec_enable;
    bool l2tp_enable;

private:
    int Fail(int code);
};

#endif // TAVO_CORE_SECURITY_VPNPASSTHROUGH_H
