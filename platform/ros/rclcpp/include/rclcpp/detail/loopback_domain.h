#ifndef RCLCPP__DETAIL__LOOPBACK_DOMAIN_H_
#define RCLCPP__DETAIL__LOOPBACK_DOMAIN_H_

/* The DDS domain configuration the client layer creates its domains with:
 * loopback only, unicast discovery to 127.0.0.1 over enough participant
 * indices for a few dozen processes, no multicast. Plain DDS peers (interop
 * tests, benchmark anchors) use the same text so that they meet the layer's
 * programs. Plain C, so that a C peer can include it. */
#define RCLCPP_LOOPBACK_DOMAIN_CONFIG \
  "<CycloneDDS><Domain Id=\"any\">" \
  "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>" \
  "<AllowMulticast>false</AllowMulticast></General>" \
  "<Discovery><ParticipantIndex>auto</ParticipantIndex>" \
  "<MaxAutoParticipantIndex>120</MaxAutoParticipantIndex>" \
  "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>" \
  "</Domain></CycloneDDS>"

#endif  /* RCLCPP__DETAIL__LOOPBACK_DOMAIN_H_ */
