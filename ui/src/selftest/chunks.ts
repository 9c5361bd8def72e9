// The two scripts loaded only on demand, each its own chunk of the build.
export const loadUiSelftest = () => import("./uiSelftest.chunk");
export const loadScreenStates = () => import("./screenStates.chunk");
