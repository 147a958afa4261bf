#include "elements/network/tlsElement.h"

#include "core/util/textConversion.h"
#include "elements/clientIf.h"

namespace vq {

namespace {

const char* const tlsMethods[] = {"SSLv23", "SSLv3", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
const char* const dtlsMethods[] = {"DTLSv1", "DTLSv1.2"};
// The layer numbers its methods in one list: the TLS ones from 0, the DTLS ones from 6.
constexpr int32_t firstDtlsMethod = 6;

} // namespace

tlsElement::tlsElement(clientIf* client, const std::string& name, const std::string& asked)
    : networkElement(asked == "dtls" ? "dtls" : "tls", client, true), datagram(asked == "dtls") {
    setName(name);
    paramRef p = declare("Method", initParam::choice);
    if (datagram) {
        for (const char* m : dtlsMethods) p->addChoice(m);
        method = 0;
    } else {
        for (const char* m : tlsMethods) p->addChoice(m);
        method = 4;   // TLSv1.2
    }
    declare("Mutual_Authentication", initParam::boolean);
    declare("Validate_Certificate", initParam::boolean);
    declare("Filename_RootCA", initParam::openFile)->setFileFilter("TLS Files (*.pem *.crt *.cer);;");
    declare("Filename_Certificate", initParam::openFile)->setFileFilter("TLS Files (*.pem *.crt *.cer);;");
    declare("Filename_Key", initParam::openFile)->setFileFilter("TLS Files (*.pem *.key);;");
}

std::string tlsElement::getDisplayName() {
    return "TLS";
}

bool tlsElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Method") {
        const int32_t count = datagram ? int32_t(std::size(dtlsMethods)) : int32_t(std::size(tlsMethods));
        if (value.size() != 1 || value[0] < '0' || value[0] - '0' >= count) return false;
        method = value[0] - '0';
        return true;
    }
    if (paramName == "Mutual_Authentication" || paramName == "Validate_Certificate") {
        (paramName == "Mutual_Authentication" ? mutualAuthentication : validateCertificate) = value == "1";
        return true;
    }
    std::string* file = paramName == "Filename_RootCA"        ? &rootCa
                        : paramName == "Filename_Key"         ? &key
                        : paramName == "Filename_Certificate" ? &certificate
                                                              : nullptr;
    if (file) {
        *file = value;
        return true;
    }
    return networkElement::setParameter(paramName, value);
}

bool tlsElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Method") {
        value = std::to_string(method);
        return true;
    }
    if (paramName == "Mutual_Authentication" || paramName == "Validate_Certificate") {
        value = (paramName == "Mutual_Authentication" ? mutualAuthentication : validateCertificate) ? "1" : "0";
        return true;
    }
    const std::string* file = paramName == "Filename_RootCA"        ? &rootCa
                              : paramName == "Filename_Key"         ? &key
                              : paramName == "Filename_Certificate" ? &certificate
                                                                    : nullptr;
    if (file) {
        value = *file;
        return true;
    }
    return networkElement::getParameter(paramName, value);
}

std::string tlsElement::buildNewCommand() {
    return "new/" + getName() + " " + getParentName() + " tls " + quoteCommandWord(rootCa) + " " +
           quoteCommandWord(key) + " " + quoteCommandWord(certificate);
}

void tlsElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Method", std::to_string(datagram ? firstDtlsMethod + method : method), callback);
        setRuntimeParameter("Mutual_Authentication", mutualAuthentication ? "1" : "0", callback);
        setRuntimeParameter("Validate_Certificate", validateCertificate ? "1" : "0", callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool tlsElement::preMake(replyCallback callback) {
    std::string dependencies;
    networkElement::getParameter("Dependencies", dependencies);
    for (const std::string* file : {&rootCa, &key, &certificate}) {
        if (file->empty() || dependencies.find(*file) != std::string::npos) continue;
        if (!getClient() || !getClient()->xfer(*file, false)) {
            preMakeFailure = "the file transfer of " + *file + " to the agent failed";
            return false;
        }
    }
    return networkElement::preMake(callback);
}

bool tlsElement::validate(std::string& error) {
    error.clear();
    if (key.empty()) error = "private key not set!";
    else if (rootCa.empty()) error = "ca certificate not set!";
    else if (certificate.empty()) error = "user certificate not set!";
    return error.empty();
}

bool tlsElement::canAttach(networkElement* candidate, bool exclusive) {
    if (candidate) {
        const std::string& type = candidate->getTypeKey();
        if ((type == "tcp" || type == "udp") && (!exclusive || candidate->getChildren().empty())) return true;
    }
    return networkElement::canAttach(candidate, exclusive);
}

} // namespace vq
