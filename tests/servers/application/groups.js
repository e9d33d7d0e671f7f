'use strict';
// User groups. Requests say "/usersGroup", events "/userGroup":
//   a group the user takes part in was created   "/userGroup"              post    the group
//   a group changed                              "/userGroup"              put     the group
//   a group was deleted                          "/userGroup/<id>"         delete  {}
//   the user was removed from a group            "/userGroup/participant"  delete  {groupId, user}
// Participants are user addresses ("kor-user:" and the id).
//
// Commands:
//   {"cmd":"addGroup","groupId","name","participants":[addresses],"owner":user id}
//   {"cmd":"deleteGroup","groupId"}

const { withUser, pushTo, addressOf, userIdOf, userDetail } = require('./resolver.js');

let groups = new Map();

function reset() {
  groups = new Map();
}

function tellParticipants(group, message) {
  for (const participant of group.participants) pushTo(userIdOf(participant), message);
}

module.exports = { reset };

module.exports.routes = [
  { method: 'get', path: '/usersGroup', handler: withUser((request, context, userId) => {
    const all = [...groups.values()];
    const list = context.query.participating === 'true' ? all.filter((g) => g.participants.includes(addressOf(userId))) : all;
    return { status: 200, body: { groupList: list } };
  }) },
  { method: 'get', path: '/usersGroup/:id', handler: withUser((request, context) => {
    const group = groups.get(context.params.id);
    return group ? { status: 200, body: group } : { status: 404, body: {} };
  }) },
  { method: 'post', path: '/usersGroup/:id/participants', handler: withUser((request, context, userId) => {
    const group = groups.get(context.params.id);
    if (!group) return { status: 404, body: {} };
    if (!group.participants.includes(addressOf(userId))) group.participants.push(addressOf(userId));
    tellParticipants(group, { pathname: '/userGroup', method: 'put', body: group });
    return { status: 200, body: 'Added' };
  }) },
  { method: 'delete', path: '/usersGroups/participations', handler: withUser((request, context, userId) => {
    for (const group of groups.values()) {
      if (!group.participants.includes(addressOf(userId))) continue;
      group.participants = group.participants.filter((p) => p !== addressOf(userId));
      pushTo(userId, { pathname: '/userGroup/participant', method: 'delete', body: { groupId: group.groupId, user: addressOf(userId) } });
    }
    return { status: 200, body: {} };
  }) },
];

module.exports.commands = {
  addGroup: (command) => {
    const group = { groupId: String(command.groupId), name: String(command.name || ''), participants: command.participants || [],
                    owner: userDetail(String(command.owner || 'u-owner')) };
    groups.set(group.groupId, group);
    tellParticipants(group, { pathname: '/userGroup', method: 'post', body: group });
  },
  deleteGroup: (command) => {
    const group = groups.get(String(command.groupId));
    if (!group) return;
    groups.delete(group.groupId);
    tellParticipants(group, { pathname: `/userGroup/${group.groupId}`, method: 'delete', body: {} });
  },
};
