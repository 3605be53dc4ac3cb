// Client side of the certificate service (libcertmsgC.so): one request of
// switch operations per send, and the service's answer.
#ifndef RIRAREDARI_PLATFORM_CERTMSG_H
#define RIRAREDARI_PLATFORM_CERTMSG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cert_prm cert_prm;                 /* opaque to the library */
typedef struct cert_op  { cert_prm **prms; } cert_op;   /* prms: NULL-terminated */
typedef struct cert_msg { cert_op  **ops;  } cert_msg;  /* ops: NULL-terminated */

int  cert_msg_init(cert_msg **msg, int kind);
int  cert_msg_add_op(cert_msg *msg, int id_param, const char *id,
                     int flag_param, int enable, int path_param, const char *set_path);
int  cert_msg_no_ops(const cert_msg *msg);
int  cert_msg_send_req(cert_msg **reply, cert_msg *request);
int  cert_msg_send_req_mainloop(cert_msg **reply, cert_msg *request);
int  cert_prm_get_int(const cert_prm *prm);
void cert_msg_destroy(cert_msg *msg);             /* NULL does nothing */

#ifdef __cplusplus
}
#endif

#endif
