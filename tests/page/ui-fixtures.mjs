// The fake service and session fixtures live in kit/service.mjs; this path
// stays for the phone suites until they import it from there.
export * from "./kit/service.mjs";
