// The two scripts loaded only on demand, each its own chunk of the build.
export const loadUiSelftest = () => import("../selftest/uiSelftest.chunk");
export const loadScreenStates = () => import("../selftest/screenStates.chunk");
