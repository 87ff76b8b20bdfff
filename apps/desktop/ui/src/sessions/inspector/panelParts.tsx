// What both panels share: the frame with its tab badges, the copy bar and
// the error and breakpoint states.
import { Flex, Spinner, Tabs, Text, Tooltip } from "@radix-ui/themes";
import type { ReactNode } from "react";

import type { BreakpointHitEvent } from "../../platform/bindings";
import { ActionBar } from "../../ui/body/ActionBar";
import { copyWithFeedback, NothingToCopy } from "../../ui/body/copy";
import { BreakpointCountdown } from "./BreakpointCountdown";

export interface PanelTab {
  value: string;
  streaming?: boolean;
}

export function PanelFrame(props: {
  name: "Request" | "Response";
  tabs: PanelTab[];
  tab: string;
  onTab: (tab: string) => void;
  showTabs: boolean;
  hit: BreakpointHitEvent | null;
  children: ReactNode;
  bar?: ReactNode;
}) {
  return (
    <section
      className="detail-side"
      role="region"
      aria-label={props.name}
      data-testid={`${props.name.toLowerCase()}-panel`}
    >
      <Tabs.Root value={props.tab} onValueChange={props.onTab} className="detail-side-tabs">
        <Flex className="detail-side-header" align="center" gap="2" px="2">
          <Text size="2" weight="bold">
            {props.name}
          </Text>
          {props.showTabs && (
            <Tabs.List size="1">
              {props.tabs.map((tab) => (
                <Tabs.Trigger key={tab.value} value={tab.value}>
                  {tab.streaming ? (
                    <Tooltip content="Streaming response...">
                      <Flex align="center" gap="1">
                        {tab.value}
                        <Spinner size="1" />
                      </Flex>
                    </Tooltip>
                  ) : (
                    tab.value
                  )}
                </Tabs.Trigger>
              ))}
            </Tabs.List>
          )}
        </Flex>
      </Tabs.Root>
      <div className="detail-side-content">
        {props.hit && <BreakpointCountdown hit={props.hit} />}
        {props.children}
      </div>
      {props.bar}
    </section>
  );
}

export function CenteredMessage({ text }: { text: string }) {
  return (
    <Flex className="inspector-empty" align="center" justify="center" p="4" data-testid="panel-message">
      <Text size="2" color="gray" align="center">
        {text}
      </Text>
    </Flex>
  );
}

// A tab's bar with only its copy button: `text` gives what to copy, or null
// when there is nothing, which shows `empty`.
export function CopyBar({ text, success, empty }: { text: () => string | null; success: string; empty: string }) {
  return (
    <ActionBar
      onCopy={() =>
        void copyWithFeedback(() => {
          const value = text();
          if (value === null || value === "") throw new NothingToCopy(empty);
          return value;
        }, success)
      }
    />
  );
}
