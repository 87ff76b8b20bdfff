import { Flex, Heading, Text } from "@radix-ui/themes";
import type { ReactNode } from "react";

// One setting of a tab: its heading and explanation, the control on the right
// (or the content below when it is wide).
export function Section({
  title,
  description,
  control,
  children,
  testId,
}: {
  title: string;
  description?: string;
  control?: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <section className="settings-section" data-testid={testId}>
      <Flex align="center" justify="between" gap="4">
        <div className="settings-section-text">
          <Heading as="h3" size="3">
            {title}
          </Heading>
          {description && (
            <Text as="p" size="2" color="gray">
              {description}
            </Text>
          )}
        </div>
        {control && <div className="settings-section-control">{control}</div>}
      </Flex>
      {children}
    </section>
  );
}
