import { Button, Flex, Heading, Text } from "@radix-ui/themes";
import type { ReactNode } from "react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import type { ConnectionState } from "../platform/transport";
import { connectionState, onConnectionState } from "../platform/transport";

// Holds the screens back until the page reaches the backend, says plainly when
// it cannot, and tells the user when a lost connection comes back.
export function ConnectionGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ConnectionState>(connectionState);
  const everConnected = useRef(false);

  useEffect(
    () =>
      onConnectionState((next) => {
        setState(next);
        if (next.kind === "connected") {
          if (next.reconnected) toast.success("已重新连接到 Vantrel", { id: "vantrel-connection" });
          everConnected.current = true;
        } else if (next.kind === "reconnecting" && next.attempt === 1 && everConnected.current) {
          toast.error("与 Vantrel 的连接已断开，正在重新连接...", { id: "vantrel-connection", duration: Infinity });
        }
      }),
    [],
  );

  if (state.kind === "no-token" || state.kind === "unauthorized") {
    return (
      <Flex
        className="not-connected"
        direction="column"
        align="center"
        justify="center"
        gap="3"
        data-testid="not-connected"
      >
        <Heading size="5">Not connected to Vantrel</Heading>
        <Text size="2" color="gray" align="center">
          {state.kind === "no-token"
            ? "This page was opened without its access token. Open the interface address that Vantrel printed (it ends in #token=...)."
            : `Vantrel refused this page: ${state.reason}. The token was replaced since this page was opened; open the address Vantrel printed at its latest start.`}
        </Text>
      </Flex>
    );
  }
  // The screens render at once (their calls wait for the socket); only a first
  // connection that fails holds them back.
  if (!everConnected.current && state.kind === "reconnecting") {
    return (
      <Flex
        className="not-connected"
        direction="column"
        align="center"
        justify="center"
        gap="3"
        data-testid="connecting"
      >
        <Heading size="5">Not connected to Vantrel</Heading>
        <Text size="2" color="gray">
          Vantrel does not answer; trying again...
        </Text>
        <Button variant="soft" onClick={() => window.location.reload()}>
          Reload
        </Button>
      </Flex>
    );
  }
  return (
    <>
      {state.kind === "reconnecting" && (
        <div className="connection-lost" role="status" data-testid="connection-lost">
          与 Vantrel 的连接已断开，正在重新连接...
        </div>
      )}
      {children}
    </>
  );
}
