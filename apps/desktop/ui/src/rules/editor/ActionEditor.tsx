// The form of one action, chosen by its type; each form is in actions/.
import type { ComponentType } from "react";

import type { ActionOf, RuleActionType } from "../model";
import { BreakpointForm } from "./actions/BreakpointForm";
import { DelayForm } from "./actions/DelayForm";
import { DnsForm } from "./actions/DnsForm";
import { MapLocalForm } from "./actions/MapLocalForm";
import { MapRemoteForm } from "./actions/MapRemoteForm";
import { ModifyForm } from "./actions/ModifyForm";
import { RateLimitForm } from "./actions/RateLimitForm";
import { RejectForm } from "./actions/RejectForm";
import type { ActionFormProps } from "./actions/shared";
import { UpstreamForm } from "./actions/UpstreamForm";

const FORMS: { [T in RuleActionType]: ComponentType<ActionFormProps<ActionOf<T>>> } = {
  map_remote: MapRemoteForm,
  forward: MapLocalForm,
  reject: RejectForm,
  dns_resolve: DnsForm,
  select_upstream_proxy: UpstreamForm,
  delay_request: DelayForm,
  delay_response: DelayForm,
  rate_limit: RateLimitForm,
  breakpoint: BreakpointForm,
  modify_request: ModifyForm,
  modify_response: ModifyForm,
};

export function ActionEditor(props: ActionFormProps) {
  const Form = FORMS[props.action.type] as ComponentType<ActionFormProps>;
  return <Form {...props} />;
}
