#pragma once
// Values every deliverable shares: base64 alphabets, the two client identities the core library
// presents to a token, the software version, the PKCS #7 object identifiers, the address of the
// local fingerprint driver service and the fallback process name of logging.
//
// Each translation unit that includes this header gets its own copy of each constant (namespace
// scope const objects have internal linkage), so a deliverable never depends on another's copy.
#include <string>
#include <vector>

// Base64 alphabets of RFC 4648.
const std::string BASE64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string BASE64_URL_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Folder below the install folder that holds the client credential files; it begins and ends with
// '/' so it joins the install folder and a file name directly.
const std::string CLIENT_SECURITY_FOLDER = "/client-security/";

// Identity of the token-manager program. The password is only the default of a registry setting
// (see ClientCredentials.h); read it through managerClientPfxPassword().
const std::string MANAGER_CLIENT_ID = "kzcoovsh-j9";
const std::string MANAGER_CLIENT_PFX = "client.pfx";
const std::string MANAGER_CLIENT_PFX_PASSWORD = "pQe7TzRm";

// Version of the software.
const std::string APP_VERSION = "4.0.2.1";

// Identity of the core library when it serves the PKCS #11 module, the minidriver and the key
// storage provider. The password is only a default: read it through libraryClientPfxPassword().
const std::string LIBRARY_CLIENT_ID = "jfddqtctr-b9";
const std::string LIBRARY_CLIENT_PFX = "velqor-dsc.pfx";
const std::string LIBRARY_CLIENT_PFX_PASSWORD = "Kol$ve%83";

// Content octets of the DER OBJECT IDENTIFIERs that SignedData needs (no tag, no length: the
// DER writer adds 06 09).
const std::vector<unsigned char> OID_CONTENT_TYPE = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const std::vector<unsigned char> OID_MESSAGE_DIGEST = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const std::vector<unsigned char> OID_DATA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const std::vector<unsigned char> OID_SIGNED_DATA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const std::vector<unsigned char> OID_RSA_ENCRYPTION = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const std::vector<unsigned char> OID_SHA256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const std::vector<unsigned char> OID_SIGNING_TIME = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};

// The local fingerprint driver service.
const std::string DRIVER_PORT = "8090";
const std::string DRIVER_BASE_URL = "http://127.0.0.1:8090";
const std::string DRIVER_ACTIVATE_PATH = "/activate";
const std::string DRIVER_CAPTURE_PATH = "/capture/";
const std::string DRIVER_DEACTIVATE_PATH = "/deactivate";
const std::string DRIVER_DEVICE_LIST_PATH = "/getDeviceList";
const std::string DRIVER_MATCH_PATH = "/match/";

// Process name under which logging files its lines when the executable's name cannot be had.
const std::string DEFAULT_PROCESS_NAME = "VelqorKey Interface";
