// The page-test harness lives in kit/harness.mjs; this path stays for the
// phone and media suites, the benchmarks and tests/pbx until they import it
// from there.
export * from "./kit/harness.mjs";
