// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

/*
 * powerswitch: switches remote-controlled power switches described in a configuration file.
 *
 * A plain C interface: devices are addressed by int ids, texts are zero-terminated 8-bit strings
 * owned by the library. Usable from C and C++.
 *
 * Texts: a returned text stays valid and unchanged at least until the next call that returns a
 * text for the same device; in fact for the life of the process (a tdInit() that re-reads the
 * configuration keeps the texts handed out before). An unknown id gives "", never NULL.
 *
 * Last command: tdLastSentCommand() gives the last command that succeeded (PS_METHOD_TURNON or
 * PS_METHOD_TURNOFF, when in methodsSupported), kept across restarts; 0 when none is known. A
 * command that failed is not recorded as sent: it cannot tell whether the switch moved.
 *
 * Reports: every command that is refused or fails is written to the system log (syslog, ident
 * "routerkeeper", facility user) with the device, the command's exit status and the reason, since
 * callers may not look at results. It writes to the log's socket itself: the host's openlog()
 * settings stay as they are.
 *
 * Host: the library changes nothing process-wide. It installs no signal handler and leaves the
 * SIGCHLD disposition alone (an exit status reaches it through a small intermediate process even
 * when the host ignores SIGCHLD), writes nothing to standard error (problems are returned, and
 * psConfigurationProblem() tells why the file could not be used), and calls no openlog(). A
 * command's process group is ended when the command ends: nothing it started in the background
 * outlives it.
 *
 * Lifecycle: tdInit() reads the configuration; calls before it behave as after an implicit
 * tdInit(). tdClose() ends the session but keeps the devices read at tdInit(), so that switch
 * calls that come after it still reach the switch with the ids the caller discovered.
 */
#ifndef ROUTERKEEPER_POWERSWITCH_H
#define ROUTERKEEPER_POWERSWITCH_H

#if defined(_WIN32) && defined(POWERSWITCH_BUILDING)
#define PS_API __declspec(dllexport)
#elif defined(_WIN32)
#define PS_API
#else
#define PS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Method bits, as given to and returned by tdLastSentCommand(). */
#define PS_METHOD_TURNON 1
#define PS_METHOD_TURNOFF 2

/* Results of tdTurnOn()/tdTurnOff(): 0 on success, one of these negative codes otherwise. */
#define PS_SUCCESS 0
#define PS_ERROR_UNKNOWN_DEVICE (-1)   /* no device with that id is configured */
#define PS_ERROR_SPAWN_FAILED (-2)     /* the device's command could not be started */
#define PS_ERROR_COMMAND_FAILED (-3)   /* the command exited with a non-zero status */
#define PS_ERROR_TIMEOUT (-4)          /* the command took longer than its time limit: killed */
#define PS_ERROR_COMMAND_SIGNALED (-5) /* the command was ended by a signal */
#define PS_ERROR_STATE_NOT_SAVED (-6)  /* the command was sent, but the state could not be saved */
#define PS_ERROR_FAILSAFE (-7)         /* the fail-safe could not be started: not switched off */
#define PS_ERROR_BUSY (-8)            /* another command to the device held it too long: not sent */
#define PS_ERROR_GUARD_NOT_SAVED (-9) /* the state could not be saved first: not switched off */

PS_API void tdInit(void);
PS_API void tdClose(void);
PS_API int tdGetNumberOfDevices(void);
PS_API int tdGetDeviceId(int deviceIndex);
PS_API const char* tdGetName(int deviceId);
PS_API const char* tdGetModel(int deviceId);
PS_API int tdLastSentCommand(int deviceId, int methodsSupported);
PS_API int tdTurnOn(int deviceId);
PS_API int tdTurnOff(int deviceId);

/* The text of a result code, never NULL; static storage. */
PS_API const char* psErrorText(int code);

/* The configuration file the devices were read from (it may not exist); owned by the library. */
PS_API const char* psConfigurationPath(void);

/* Why that file could not be used (it could not be read or is malformed), or NULL when it was
   read or does not exist; owned by the library. */
PS_API const char* psConfigurationProblem(void);

#ifdef __cplusplus
}
#endif

#endif
