// Catches errors thrown while drawing and shows them in place of the application until a reload.
import { Component, type ReactNode } from "react";
import { FATAL_STYLE, reportClientError } from "./fatal";

interface State {
  error: unknown;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error };
  }

  componentDidCatch(error: unknown): void {
    const message = error instanceof Error ? error.message : String(error);
    const stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
    reportClientError("ReactErrorBoundary: " + message, stack);
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const message = error instanceof Error && error.message ? error.message : String(error);
    const stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
    return <pre style={FATAL_STYLE}>{message + "\n\n" + stack}</pre>;
  }
}
