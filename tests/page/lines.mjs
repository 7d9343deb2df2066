// The line reader lives in kit/lines.mjs; this path stays for the phone
// suites' support and tests/pbx until they import it from there.
export * from "./kit/lines.mjs";
