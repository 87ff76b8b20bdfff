// The funnel a column's header filter shows and the popover it opens; every
// header filter puts its panel in one.
import { Popover } from "@radix-ui/themes";
import type { ReactNode } from "react";

function FunnelIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 15 15" aria-hidden="true">
      <path d="M1.5 2.5h12l-4.5 5.2v4.3l-3 1.5V7.7z" fill="currentColor" />
    </svg>
  );
}

export function FilterPopover({
  label,
  active,
  wide,
  children,
}: {
  label: string;
  active: boolean;
  wide?: boolean;
  children: ReactNode;
}) {
  return (
    <Popover.Root>
      <Popover.Trigger>
        <button
          type="button"
          className="header-filter-trigger"
          data-active={active}
          aria-label={`${label}筛选`}
          // A press on the funnel is not one on the header cell; a right
          // click still opens the header's column chooser.
          onPointerDown={(event) => event.stopPropagation()}
        >
          <FunnelIcon />
        </button>
      </Popover.Trigger>
      {/* A wide panel may take the window's width, less a margin, instead of the popover's usual cap. */}
      <Popover.Content
        size="1"
        align="start"
        maxWidth={wide ? "calc(100vw - 16px)" : undefined}
        onPointerDown={(event) => event.stopPropagation()}
      >
        <div className={wide ? "header-filter-panel wide" : "header-filter-panel"}>{children}</div>
      </Popover.Content>
    </Popover.Root>
  );
}
