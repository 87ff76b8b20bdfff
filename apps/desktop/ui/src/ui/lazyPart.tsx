// A part of a screen whose code loads on demand. When the load fails (the
// connection dropped at that moment) or the part throws, only the part says
// so, where it would be, with a way to try again; the rest of the page stays.
import { Button, Flex, Text } from "@radix-ui/themes";
import { Component, lazy, Suspense, useState } from "react";
import type { ComponentProps, ComponentType, ErrorInfo, ReactNode } from "react";

interface BoundaryProps {
  onRetry: () => void;
  children: ReactNode;
}

export class PartBoundary extends Component<BoundaryProps, { error: unknown }> {
  override state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? "unknown error" };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo) {
    console.warn("A part of the page failed:", error, info.componentStack);
  }

  override render() {
    if (this.state.error === null) return this.props.children;
    const error = this.state.error;
    const detail = error instanceof Error ? error.message : String(error);
    return (
      <Flex
        className="part-failed"
        direction="column"
        align="start"
        gap="2"
        p="3"
        role="alert"
        data-testid="part-failed"
      >
        <Text size="2" weight="medium">
          这部分界面加载失败
        </Text>
        <Text size="1" color="gray">
          {detail}
        </Text>
        <Button size="1" variant="soft" onClick={this.props.onRetry}>
          重试
        </Button>
      </Flex>
    );
  }
}

// Like React's lazy, with the part's own boundary and an empty placeholder
// while it loads. A retry loads the code afresh: a failed load is not kept.
export function lazyPart<T extends ComponentType<any>>(
  load: () => Promise<{ default: T }>,
  fallback: ReactNode = null,
): ComponentType<ComponentProps<T>> {
  let failed = false;
  const attemptLoad = () =>
    load().catch((error: unknown) => {
      failed = true;
      throw error;
    });
  let Loaded = lazy(attemptLoad);
  function LazyPart(props: ComponentProps<T>) {
    const [attempt, setAttempt] = useState(0);
    const retry = () => {
      // Only a failed load is made again: a part that loaded and then threw
      // keeps its code, and its other copies on the page stay as they are.
      if (failed) {
        failed = false;
        Loaded = lazy(attemptLoad);
      }
      setAttempt((n) => n + 1);
    };
    const Shown = Loaded;
    return (
      <PartBoundary key={attempt} onRetry={retry}>
        <Suspense fallback={fallback}>
          <Shown {...props} />
        </Suspense>
      </PartBoundary>
    );
  }
  return LazyPart;
}
