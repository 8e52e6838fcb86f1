// MailProxyConfig: the settings of a POP3 or SMTP session, the base fields
// of ProxyConfig followed by the mail ones. The factory fills it (commands
// compressed, replies not) and hands it to the tunnel kinds' constructors,
// which store their tunnel streams in the base's stream pointers.
#ifndef QF_MAIL_MAIL_PROXY_CONFIG_H
#define QF_MAIL_MAIL_PROXY_CONFIG_H

#include <cstdint>

#include "tunnel/proxy.h"

struct MailProxyConfig : ProxyConfig {
  uint8_t compressCommands;
  uint8_t compressReplies;
  uint32_t streamId;
  uint32_t mailAddress;  // IPv4, network order
  uint16_t mailPort;     // host order: 110 POP3, 25 SMTP
};

#endif  // QF_MAIL_MAIL_PROXY_CONFIG_H
