/*
 * File: KvTQ.h
 *
 * libKvTQ: client library of the KvTQ message service.
 *
 * A host signs in to the service's web interface, starts the station's MQTT
 * connection and answers, through a handler of its own, the requests that
 * arrive for the station. Besides that the library offers the service's
 * account calls, a station lock on the host's SQL Server connection, and
 * QR-code bitmaps.
 *
 * A host usually calls, in this order: <SetRegUrl>, <SetBusinessPhone>,
 * <TQLogin>, <SetMsgInFun>, <TQInit>; <GetThisTopic> at any time. Sign in
 * before <TQInit> and not again while the connection runs: its worker matches
 * every request against the station's topic.
 *
 * Texts:
 *	Every text parameter and every text written to Out is a NUL-terminated
 *	byte string in code page 936, with Windows' own table (the euro sign at
 *	0x80 and the user-defined areas included). A NULL text pointer counts as
 *	the empty text. Texts are copied on entry: no pointer of the host's is
 *	kept after a call returns, except the handler and its context given to
 *	<SetMsgInFun>. Where Linux, MQTT or the web service need UTF-8 (request
 *	bodies, bitmap file names, MQTT topics, the station lock's SQL statements)
 *	the library converts; a character the other side lacks, and a lead byte
 *	without a valid trail byte, becomes "?". The library's own Chinese texts
 *	are shown below in UTF-8; the host receives their code page 936 bytes,
 *	and the byte counts given are of that form.
 *
 * Output buffers:
 *	Out carries no size. The library writes the whole text followed by one
 *	NUL, whatever the buffer's real size, so the caller supplies room for the
 *	longest text the call can return (given with each function). Out is
 *	written on every return: a call that ends without a text leaves a single
 *	NUL. A NULL Out is not written.
 *
 * Results:
 *	A <KvBool> result is 1 for success and 0 for failure. No error leaves a
 *	function: each one reports through its result and its text. Should the
 *	library have failed to set itself up at load (no memory), every call but
 *	<GetQrBmp> fails: results are 0, Out is empty, settings are not kept.
 *
 * Threads:
 *	Call every function from the thread that loaded the library, one call at
 *	a time; the library takes no lock on the host's behalf. The handler of
 *	<SetMsgInFun> runs on the broker connection's worker thread, never on the
 *	host's. The calls that reach the web service, <TQInit>, <SetSingleLink>
 *	(the host's own callbacks) and <GetQrBmp> (the file) take time on the
 *	calling thread, as given with each; the others return at once.
 *
 * Unloading:
 *	dlclose() of the library, or the end of the process, ends a running
 *	connection: it is disconnected without reconnecting and its worker is
 *	waited for, including a handler call in progress. Do not unload the
 *	library from inside the handler.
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
 * Type: TMsgInFun
 *
 * The host's request handler, registered with <SetMsgInFun>.
 *
 * The library calls it for every request that arrives on the station's topic
 * and passes these tests, in this order: the message is not retained; its
 * payload, read as code page 936 up to its first NUL, begins with a complete
 * JSON object (what follows is not looked at); its "sourcetopic" is not
 * empty; its "destinationtopic" equals the station's topic exactly (as code
 * page 936 text: letter case counts, nothing is trimmed); a handler is
 * registered. Any other message is dropped without a trace.
 *
 * Threads:
 *	Called on the broker connection's worker thread, one request at a time
 *	in the order of arrival. While it runs the connection receives nothing
 *	and sends no keep-alive (the keep-alive is 10 s), so return promptly. Do
 *	not call the library's functions from it: <TQInit> called there fails and
 *	does nothing. A C++ exception let out of it ends the connection's worker:
 *	no more requests, no reconnection, until the next <TQInit>.
 *
 * Parameters:
 *	context - the context given to <SetMsgInFun>, handed back unchanged.
 *	request - the MQTT payload's bytes, unchanged (not converted), followed by
 *	          a NUL; a NUL inside the payload ends the text early. Valid only
 *	          during the call.
 *	answer -  the answer buffer: <KVTQ_ANSWER_BUFFER_SIZE> writable bytes, not
 *	          cleared. Valid only during the call; the library frees it.
 *
 * Returns:
 *	1 - publish the buffer's bytes up to its first NUL, as written (at most
 *	    KVTQ_ANSWER_BUFFER_SIZE - 1 bytes; a NUL first publishes an empty
 *	    message), to the request's "sourcetopic", at quality-of-service level 1,
 *	    not retained. The topic is the "sourcetopic" bytes as read when they
 *	    are valid UTF-8, else their conversion from code page 936. A buffer
 *	    with no NUL in it is not published.
 *	0 - publish nothing.
 */
typedef KvBool (*TMsgInFun)(void *context, const char *request, char *answer);

/*
 * Define: KVTQ_ANSWER_BUFFER_SIZE
 *
 * The size in bytes of the answer buffer handed to <TMsgInFun>: 10,485,760
 * (10 MiB). The longest answer is one byte less, followed by its NUL.
 */
#define KVTQ_ANSWER_BUFFER_SIZE 10485760

/*
 * Type: KvDbConnection
 *
 * The host's open database connection to SQL Server, for the station lock
 * (<SetSingleLink>). The library calls back into it only during that call, on
 * the calling thread, and keeps no reference once it returns. It never opens,
 * closes or configures the connection. Both statements must run on this
 * very connection: the lock table belongs to it and lives as long as it
 * stays open. A NULL callback counts as a failure of what it would do.
 *
 * Fields:
 *	context -           the host's own, handed back as the first argument of
 *	                    each callback.
 *	connection_string - returns the connection's connection string, NUL-
 *	                    terminated, read as UTF-8 and copied at once; NULL
 *	                    when it cannot be read. Only a string that contains
 *	                    "SQLOLEDB" (in any letter case, anywhere) takes part
 *	                    in the lock.
 *	open_query -        runs sql, a query that returns rows, and stores the
 *	                    exact number of rows it returned in *row_count.
 *	                    Returns 0 when the query ran, anything else when it
 *	                    failed. A negative count (unknown, as forward-only
 *	                    cursors give) counts as a failed query. The rows
 *	                    themselves are not asked for.
 *	execute -           runs sql, a statement that returns no rows. Returns 0
 *	                    when it ran, anything else when it failed.
 *
 * The statements reach the callbacks as UTF-8, in this form, where T is
 * "##TQKVX" followed by the lock name without its leading and trailing bytes
 * 0 to 32, converted to UTF-8 before it is quoted (so every "]" and "'" byte
 * in a statement is a real one):
 *	lookup - select name from tempdb.dbo.sysobjects where name='T'
 *	         (each "'" in T doubled)
 *	create - create table [T] (iId integer)
 *	         (each "]" in T doubled)
 */
typedef struct KvDbConnection {
    /* The host's own, handed back to each callback. */
    void *context;
    /* NUL-terminated UTF-8; NULL when it cannot be read. */
    const char *(*connection_string)(void *context);
    /* 0 = ran, with the exact number of rows in *row_count; else failed. */
    int (*open_query)(void *context, const char *sql, long long *row_count);
    /* 0 = ran (a statement that returns no rows); else failed. */
    int (*execute)(void *context, const char *sql);
} KvDbConnection;

/* ======================================================================
 *
 * Section: Sign-in and connection
 *
 * ====================================================================== */

/*
 * Function: SetRegUrl
 *
 * Sets the web service's base address. It is used as given, without a check:
 * every later request goes to url followed directly by its path ("/login",
 * "/pc/getverificationcode", "/pc/getregister" or "/pc/register"), with no
 * slash added or removed. Only http: and https: addresses are fetched;
 * https: is verified against the system's CA store. Until it is called, and
 * with an address that is not http: or https:, every request fails through
 * its call's failure path.
 *
 * Parameters:
 *	url - the base address, such as "https://service.example/api".
 */
KVTQ_API void SetRegUrl(const char *url);

/*
 * Function: SetBusinessPhone
 *
 * Sets the station value that every later web-service request carries in its
 * header line "KV-SPEC-ID:", as bytes, with any CR and LF left out. Empty
 * until it is called. The latest value counts from the next request on.
 *
 * Parameters:
 *	value - the station value.
 */
KVTQ_API void SetBusinessPhone(const char *value);

/*
 * Function: TQLogin
 *
 * Signs in to the web service: posts the user name and password to the base
 * address followed by "/login". A successful sign-in keeps the access token
 * (carried by every later request) and the broker's address and credentials
 * and the station's topic, which the next <TQInit> uses; it replaces all that
 * an earlier sign-in kept. A failed sign-in changes nothing, with one
 * exception: an answer whose "info" is malformed has already replaced the
 * access token (the broker's values and the topic stay).
 *
 * Blocks for one web request: until the whole answer is in, or until 3 s
 * pass in which no byte is sent or received (name look-up and connecting
 * included). A slow answer that keeps moving has no limit. Redirections (301,
 * 302, 303, 307, 308 with a Location) are followed at most 5 times, each
 * posting the same body again under the same time-out; one from https: to
 * anything but https: fails the request.
 *
 * Parameters:
 *	user_name - sent as "c_uname".
 *	password -  sent as "c_upswd".
 *	Out -       receives the empty text on success, else:
 *	            - the service's "msg" when it refused (its "code" is not "0";
 *	              empty when the answer has no "msg");
 *	            - "登录服务异常:" (13 bytes) followed by the failure's message
 *	              when the request failed: "Request aborted on timeout", the
 *	              reason phrase of a status of 400 or more other than 401 and
 *	              407, "返回内容不是JSON" for an answer that begins like JSON
 *	              and is malformed, or a short English text;
 *	            - "返回json串格式有误" (18 bytes) when the answer's "result"
 *	              or "info" is malformed.
 *	            The longest has no bound the library sets: "msg" and the
 *	            reason phrase are texts from the service.
 *
 * Returns:
 *	1 - signed in.
 *	0 - not signed in; Out says why.
 */
KVTQ_API KvBool TQLogin(const char *user_name, const char *password, char *Out);

/*
 * Function: GetThisTopic
 *
 * Copies the station's topic, "cid/cuid" from the last successful sign-in,
 * into Out. Returns at once.
 *
 * Parameters:
 *	Out - receives the topic; the empty text before any successful sign-in.
 *	      Its length is that of "cid" and "cuid", texts from the service, plus
 *	      the "/".
 */
KVTQ_API void GetThisTopic(char *Out);

/*
 * Function: SetMsgInFun
 *
 * Registers the request handler and its context (see <TMsgInFun>), replacing
 * any registered before. Takes effect from the next request on; a handler
 * call already in progress on the worker may still be running when this
 * returns, with the old handler and context.
 *
 * Parameters:
 *	handler - the handler; NULL removes it, and requests are then dropped.
 *	context - handed back to the handler as its first argument; never read.
 */
KVTQ_API void SetMsgInFun(TMsgInFun handler, void *context);

/*
 * Function: TQInit
 *
 * Starts the station's broker connection from the last sign-in. Unless the
 * station lock is held (<SetSingleLink>, <_SetSingleLinkX>), it first ends the
 * connection an earlier call started: that connection is disconnected without
 * reconnecting and its worker waited for (a handler call in progress, the 1 s
 * pause after its disconnect, and up to about 5 s for a broker that does not
 * take the disconnect). It then connects to the broker the sign-in named, with
 * its user name and password, without TLS and with a keep-alive of 10 s, and
 * waits 3 s in full, also when the connection comes up during the wait. The
 * look-up of the broker's host name is made before the wait, on this thread.
 *
 * At every connect the station's topic is subscribed, in its UTF-8 form, at
 * quality-of-service level 1, provided it is at least 10 bytes long without
 * its leading and trailing bytes 0 to 32; a shorter topic is not subscribed,
 * so no request arrives although the call may succeed. After any drop the
 * connection reconnects by itself: once 1 s after the drop, and on its own
 * schedule, the pause between attempts doubling from 100 ms up to 10 s.
 *
 * Called from inside the handler (on the worker thread) it fails at once with
 * "TQ启动失败:消息处理中不能启动" (29 bytes) and does nothing: the running
 * connection goes on unchanged.
 *
 * Parameters:
 *	Out - at least 33 bytes. Receives the empty text on success, else:
 *	      - "其他点已启动本服务，本机不再启动" (32 bytes) when the station lock
 *	        is held; nothing else happens, and a connection that runs keeps
 *	        running;
 *	      - "TQ启动失败" (10 bytes) followed directly by the state the
 *	        connection was in after the wait: "mqttNone", "Connecting",
 *	        "Reconnecting" or "Disconnected" (for example before any sign-in,
 *	        or when the broker is not reachable); the connection stays and
 *	        keeps trying, and answers once it is up;
 *	      - "TQ启动失败:无法创建连接" (23 bytes) when no connection could be
 *	        made at all (no connection is then kept);
 *	      - "TQ启动失败:消息处理中不能启动" (29 bytes) when called from the
 *	        handler.
 *
 * Returns:
 *	1 - connected.
 *	0 - not connected; Out says why.
 */
KVTQ_API KvBool TQInit(char *Out);

/*
 * Function: ClearDLL
 *
 * Does nothing: the sign-in, the settings and a running connection stay as
 * they are. Kept for hosts that call it.
 */
KVTQ_API void ClearDLL(void);

/* ======================================================================
 *
 * Section: Account calls
 *
 * Each is one web request to the base address (<SetRegUrl>) and blocks as
 * <TQLogin> does: until the whole answer is in, or until 3 s pass in which no
 * byte moves; a slow answer that keeps moving has no limit. None needs a
 * sign-in. The texts go in a JSON body, escaped and sent as UTF-8, as given:
 * nothing is trimmed or checked.
 *
 * ====================================================================== */

/*
 * Function: GetPhoneCode
 *
 * Asks the service to issue a verification code for the id and user name
 * (the service delivers it; the library hands none to the host). Posts
 * "c_id", "c_uname" and "data", a digest of both texts and the local date and
 * hour, to the base address followed by "/pc/getverificationcode".
 *
 * Parameters:
 *	c_id -    the id.
 *	c_uname - the user name.
 *	Out -     receives the empty text on success, else the service's "msg"
 *	          when it refused (empty when there is none), or "获取验证码失败:"
 *	          (15 bytes) followed by the failure's message, as with <TQLogin>,
 *	          when the request failed. The longest has no bound the library
 *	          sets: texts from the service.
 *
 * Returns:
 *	1 - the service accepted the request (its "code" is "0").
 *	0 - it refused, or the request failed.
 */
KVTQ_API KvBool GetPhoneCode(const char *c_id, const char *c_uname, char *Out);

/*
 * Function: TQGetReg
 *
 * Reads registration information: posts "c_id", "c_uname" and
 * "verification_code" to the base address followed by "/pc/getregister".
 *
 * Parameters:
 *	c_id, c_uname, verification_code - sent as the members of those names.
 *	Out - receives the service's whole answer, as compact JSON converted to
 *	      code page 936 (a JSON string, or an answer that does not begin like
 *	      JSON, as its plain text), whether the service accepted or refused;
 *	      or "获取注册信息意外失败" (20 bytes) when the request failed. Needs
 *	      room for the service's whole answer.
 *
 * Returns:
 *	1 - the answer's "code" is "0".
 *	0 - any other answer (Out holds it), or a failed request.
 */
KVTQ_API KvBool TQGetReg(const char *c_id, const char *c_uname, const char *verification_code,
                         char *Out);

/*
 * Function: TQReg
 *
 * Registers: posts "c_id", "c_uname" and "verification_code" to the base
 * address followed by "/pc/register".
 *
 * Parameters:
 *	c_id, c_uname, verification_code - sent as the members of those names.
 *	Out - receives the service's whole answer, as <TQGetReg> does; or
 *	      "注册意外失败" (12 bytes) when the request failed. Needs room for the
 *	      service's whole answer.
 *
 * Returns:
 *	1 - the answer's "code" is "0".
 *	0 - any other answer (Out holds it), or a failed request.
 */
KVTQ_API KvBool TQReg(const char *c_id, const char *c_uname, const char *verification_code,
                      char *Out);

/*
 * Function: TQRegEx
 *
 * Registers, extended form: as <TQReg>, with spec_flag sent second, in the
 * member order "c_id", "spec_flag", "c_uname", "verification_code".
 *
 * Parameters:
 *	c_id, c_uname, verification_code, spec_flag - sent as the members of
 *	      those names.
 *	Out - as <TQReg>: the service's whole answer, or "注册意外失败" (12 bytes).
 *
 * Returns:
 *	1 - the answer's "code" is "0".
 *	0 - any other answer (Out holds it), or a failed request.
 */
KVTQ_API KvBool TQRegEx(const char *c_id, const char *c_uname, const char *verification_code,
                        const char *spec_flag, char *Out);

/* ======================================================================
 *
 * Section: Station lock
 *
 * Of the stations that share one SQL Server and one lock name, only one is to
 * run the broker connection. While the flag is set, <TQInit> refuses; setting
 * or clearing it neither stops nor starts a connection.
 *
 * ====================================================================== */

/*
 * Function: SetSingleLink
 *
 * Takes or tests the station lock lock_name on the host's database connection
 * (see <KvDbConnection> for the callbacks and the statements). Looks for the
 * global temporary table "##TQKVX" followed by the trimmed name: found, the
 * lock is held elsewhere and the flag is set. Not found, it creates the table
 * on the host's connection, so this station holds the lock until the host
 * closes that connection, and the flag is cleared; should the create fail
 * because another station made the table in between, the flag is set.
 * Every other outcome clears the flag: a connection string without
 * "SQLOLEDB" (nothing is run then), a missing connection, a failed statement.
 * A second call on the connection that created the table finds that table
 * and sets the flag.
 *
 * Blocks for as long as the host's callbacks take.
 *
 * Parameters:
 *	lock_name -  the lock's name.
 *	connection - the host's open connection; NULL clears the flag.
 */
KVTQ_API void SetSingleLink(const char *lock_name, const KvDbConnection *connection);

/*
 * Function: _SetSingleLinkX
 *
 * Sets the station-lock flag directly.
 *
 * Parameters:
 *	flag - only its low byte counts: 0 clears the flag, any other value sets
 *	       it (256 clears it).
 */
KVTQ_API void _SetSingleLinkX(int flag);

/* ======================================================================
 *
 * Section: QR
 *
 * ====================================================================== */

/*
 * Function: GetQrBmp
 *
 * Writes text as one QR code into an uncompressed 24-bit bitmap file: the
 * text's UTF-8 form, letter case kept, in the smallest symbol (version 1 to
 * 40) that holds it at error-correction level L; black modules on white, with
 * a quiet zone of 2 modules on each side. The image is square, module_size x
 * (modules + 4) pixels a side, with 21 modules for version 1 up to 177 for
 * version 40. The file is created under the name's UTF-8 form (ASCII names
 * unchanged); an existing regular file is rewritten in place, through a
 * symbolic link at its target.
 *
 * Nothing is written, and a file already at the name stays as it was, when
 * the text is empty or too long for version 40, module_size is 0 or less, the
 * image would be too large, the file cannot be created or opened for writing,
 * or the file has no write bit at all (also for a superuser). A target that
 * exists and is not a regular file (a FIFO, a device, a folder) is refused
 * without blocking, and nothing is written. A write that fails part-way
 * leaves no torn bitmap, neither at the name nor at the file it reaches: a
 * file that was there is left empty, one the call created is removed. The
 * file is not locked against other processes; it is written at once after
 * every check has passed.
 *
 * Runs on the calling thread for the time of encoding and writing; it does not
 * touch the network or the broker connection.
 *
 * Parameters:
 *	file_name -   the bitmap file's path.
 *	text -        the text to encode.
 *	module_size - pixels per module side.
 *
 * Returns:
 *	1 - whatever happens; nothing tells whether a file was written.
 */
KVTQ_API KvBool GetQrBmp(const char *file_name, const char *text, int module_size);

#ifdef __cplusplus
}
#endif

#endif /* KVTQ_H */
