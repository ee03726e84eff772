/*
 * libKvTQ: client library of the KvTQ message service.
 *
 * A host signs in to the service's web interface, starts the station's MQTT
 * connection and answers the requests that arrive for the station through a
 * handler of its own. Texts are NUL-terminated byte strings in code page 936
 * (GBK); a null text pointer counts as the empty text. Output buffers carry
 * no size: the caller supplies room for the longest text a call can return.
 * Every call is made from the thread that loaded the library.
 */
#ifndef KVTQ_H
#define KVTQ_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KVTQ_API __attribute__((visibility("default")))
#else
#define KVTQ_API
#endif

/* One byte: 1 = success, 0 = failure. */
typedef unsigned char KvBool;

/*
 * The host's request handler. Called on the connection's worker thread with
 * the registered context, the request text (the MQTT payload followed by a
 * NUL) and an answer buffer of KVTQ_ANSWER_BUFFER_SIZE bytes that is not
 * cleared. Returning 1 publishes the buffer's text up to its first NUL to the
 * request's "sourcetopic"; returning 0 publishes nothing.
 */
typedef KvBool (*TMsgInFun)(void *context, const char *request, char *answer);

#define KVTQ_ANSWER_BUFFER_SIZE 10485760

/*
 * The host's open database connection, for the station lock. The library
 * calls back into it on the calling thread and keeps no reference after
 * SetSingleLink returns.
 */
typedef struct KvDbConnection {
    void *context;                                    /* the host's own, handed back to each call */
    const char *(*connection_string)(void *context);  /* NUL-terminated; NULL when it cannot be read */
    int (*open_query)(void *context, const char *sql, long long *row_count); /* 0 = ran, rows counted */
    int (*execute)(void *context, const char *sql);   /* 0 = ran; a statement that returns no rows */
} KvDbConnection;

/* Does nothing; kept for hosts that call it. */
KVTQ_API void ClearDLL(void);
/* Copies the station's topic ("cid/cuid"; empty before sign-in) into Out. */
KVTQ_API void GetThisTopic(char *Out);
/* Registers the request handler and its context; a null handler removes it. */
KVTQ_API void SetMsgInFun(TMsgInFun handler, void *context);
/* Starts the message connection from the last sign-in. Out: at least 33 bytes. */
KVTQ_API KvBool TQInit(char *Out);
/* Signs in to the web service. Out receives the failure text, empty on success. */
KVTQ_API KvBool TQLogin(const char *user_name, const char *password, char *Out);
/* Reads registration information. Out receives the service's whole answer. */
KVTQ_API KvBool TQGetReg(const char *c_id, const char *c_uname, const char *verification_code,
                         char *Out);
/* Registers, extended form with spec_flag. Out receives the service's whole answer. */
KVTQ_API KvBool TQRegEx(const char *c_id, const char *c_uname, const char *verification_code,
                        const char *spec_flag, char *Out);
/* Registers. Out receives the service's whole answer. */
KVTQ_API KvBool TQReg(const char *c_id, const char *c_uname, const char *verification_code,
                      char *Out);
/* Sets the web service's base address (http: or https:), used as given. */
KVTQ_API void SetRegUrl(const char *url);
/* Takes or tests the station lock lock_name on the host's database connection. */
KVTQ_API void SetSingleLink(const char *lock_name, const KvDbConnection *connection);
/* Asks the service to issue a verification code. Out receives the failure text. */
KVTQ_API KvBool GetPhoneCode(const char *c_id, const char *c_uname, char *Out);
/* Sets the station-lock flag directly; only the low byte of flag counts. */
KVTQ_API void _SetSingleLinkX(int flag);
/* Sets the station value sent with every web-service request. */
KVTQ_API void SetBusinessPhone(const char *value);
/* Writes text as a QR-code 24-bit bitmap file; returns 1 whatever happens. */
KVTQ_API KvBool GetQrBmp(const char *file_name, const char *text, int module_size);

#ifdef __cplusplus
}
#endif

#endif /* KVTQ_H */
